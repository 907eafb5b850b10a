#pragma once
// The system-call rules of a systemd unit file, as systemd would apply them to the
// service's process: which system calls it allows (SystemCallFilter=, combined line by
// line the way systemd combines them), which socket address families
// (RestrictAddressFamilies=), and whether writable executable memory
// (MemoryDenyWriteExecute=) and real-time scheduling (RestrictRealtime=) are refused.
// The launcher unit-sandbox turns them into a seccomp filter, so a test can run our
// programs under exactly what a shipped unit lets them do.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Group name ("@system-service") to its members: system call names and group names.
using GroupTable = std::map<std::string, std::vector<std::string>, std::less<>>;

struct UnitRules {
  // Allow-list mode: only these may be called. Deny-list mode: all but `denied`.
  bool allow_list = false;
  std::set<std::string> allowed;
  std::set<std::string> denied;
  // Nothing when the unit does not restrict address families.
  std::optional<std::set<std::string>> address_families;
  bool deny_write_execute = false;
  bool restrict_realtime = false;
};

// The values of every `key=` line of the [Service] section, in order; comments and
// other sections skipped, line continuations joined.
[[nodiscard]] std::vector<std::string> unit_values(std::string_view unit_text, std::string_view key);

// Combines SystemCallFilter= values as systemd does: an empty value resets; the first
// value decides the mode (a leading "~" makes a deny list, otherwise an allow list that
// starts from "@default"); later values add to the list, or take away from it when their
// "~" is the opposite of the mode. ":errno" suffixes are ignored. Groups expand through
// `groups`, recursively; an unknown group throws std::invalid_argument.
[[nodiscard]] UnitRules combine_syscall_filter(const std::vector<std::string>& values, const GroupTable& groups);

// Every rule above, read from a unit file's text.
[[nodiscard]] UnitRules read_unit_rules(std::string_view unit_text, const GroupTable& groups);

// The table that `systemd-analyze syscall-filter` prints on this machine (throws
// std::runtime_error when it cannot be run).
[[nodiscard]] GroupTable systemd_groups();
// Parses that program's output.
[[nodiscard]] GroupTable parse_groups(std::string_view listing);

}  // namespace sandbox

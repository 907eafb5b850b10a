// unit-sandbox: runs a program under the system-call rules of a systemd unit file, as a
// seccomp filter that refuses with EPERM whatever the unit would not let through.
//
//   unit-sandbox --unit FILE [--print] [--allow NAME]... [-- PROGRAM ARGS...]
//
// --print lists the allowed (or, for a deny list, the denied) system calls and exits;
// --allow lets one more call through, to find what a unit lacks.
// Exit status 125 when the rules cannot be read or applied; otherwise the program's own
// (this process becomes the program).

#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unit_rules.hpp"

namespace {

constexpr int kSetupFailed = 125;

using Filter = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

const std::map<std::string, int, std::less<>>& address_family_numbers() {
  static const std::map<std::string, int, std::less<>> families{
      {"AF_UNIX", AF_UNIX},       {"AF_LOCAL", AF_UNIX},    {"AF_INET", AF_INET},          {"AF_INET6", AF_INET6},
      {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET}, {"AF_BLUETOOTH", AF_BLUETOOTH}};
  return families;
}

// The calls whose arguments a unit's other settings restrict. In allow-list mode each is
// let through only when one of `allowed_when` holds (the filter's default refuses the
// rest); in deny-list mode it is refused when one of `refused_when` holds. Keeping one
// action per call leaves libseccomp no overlapping rules to order.
struct Conditional {
  std::vector<std::vector<scmp_arg_cmp>> allowed_when;
  std::vector<std::vector<scmp_arg_cmp>> refused_when;
};

void restrict_address_families(const std::set<std::string>& names, Conditional& socket) {
  std::set<int> allowed;
  for (const auto& name : names) {
    const auto found = address_family_numbers().find(name);
    if (found == address_family_numbers().end()) throw std::invalid_argument("unknown address family " + name);
    allowed.insert(found->second);
  }
  for (const int family : allowed)
    socket.allowed_when.push_back({SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
  for (int family = 0; family < AF_MAX; ++family) {
    if (!allowed.contains(family))
      socket.refused_when.push_back({SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
  }
}

void deny_write_execute(std::map<std::string, Conditional>& conditional) {
  const scmp_datum_t wx = PROT_WRITE | PROT_EXEC;
  auto& mmap = conditional["mmap"];
  for (const scmp_datum_t prot : {scmp_datum_t{0}, scmp_datum_t{PROT_WRITE}, scmp_datum_t{PROT_EXEC}}) {
    mmap.allowed_when.push_back({SCMP_A2(SCMP_CMP_MASKED_EQ, wx, prot)});
  }
  mmap.refused_when.push_back({SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx)});
  for (const char* name : {"mprotect", "pkey_mprotect"}) {
    conditional[name].allowed_when.push_back({SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    conditional[name].refused_when.push_back({SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  }
}

void restrict_realtime(Conditional& sched_setscheduler) {
  const auto policy_mask = ~static_cast<scmp_datum_t>(SCHED_RESET_ON_FORK);
  for (const int policy : {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE}) {
    sched_setscheduler.allowed_when.push_back(
        {SCMP_A1(SCMP_CMP_MASKED_EQ, policy_mask, static_cast<scmp_datum_t>(policy))});
  }
  for (const int policy : {SCHED_FIFO, SCHED_RR, SCHED_DEADLINE}) {
    sched_setscheduler.refused_when.push_back(
        {SCMP_A1(SCMP_CMP_MASKED_EQ, policy_mask, static_cast<scmp_datum_t>(policy))});
  }
}

std::map<std::string, Conditional> conditions_of(const sandbox::UnitRules& rules) {
  std::map<std::string, Conditional> conditional;
  if (rules.address_families) restrict_address_families(*rules.address_families, conditional["socket"]);
  if (rules.deny_write_execute) deny_write_execute(conditional);
  if (rules.restrict_realtime) restrict_realtime(conditional["sched_setscheduler"]);
  return conditional;
}

void add_rule(scmp_filter_ctx filter, std::uint32_t action, int call, const std::vector<scmp_arg_cmp>& when,
              const std::string& name) {
  if (seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(when.size()),
                             when.empty() ? nullptr : when.data()) != 0) {
    throw std::runtime_error("cannot add the rule for " + name);
  }
}

// The seccomp filter for `rules`: every call the unit refuses answers EPERM.
Filter build_filter(const sandbox::UnitRules& rules) {
  Filter filter(seccomp_init(rules.allow_list ? SCMP_ACT_ERRNO(EPERM) : SCMP_ACT_ALLOW), seccomp_release);
  if (!filter) throw std::runtime_error("seccomp_init failed");
  const auto conditional = conditions_of(rules);
  const auto call_of = [](const std::string& name) { return seccomp_syscall_resolve_name(name.c_str()); };
  if (rules.allow_list) {
    for (const auto& name : rules.allowed) {
      const int call = call_of(name);
      if (call == __NR_SCMP_ERROR) continue;  // not a call of this architecture
      const auto found = conditional.find(name);
      if (found == conditional.end()) {
        add_rule(filter.get(), SCMP_ACT_ALLOW, call, {}, name);
        continue;
      }
      for (const auto& when : found->second.allowed_when) add_rule(filter.get(), SCMP_ACT_ALLOW, call, when, name);
    }
    return filter;
  }
  for (const auto& name : rules.denied) {
    if (const int call = call_of(name); call != __NR_SCMP_ERROR)
      add_rule(filter.get(), SCMP_ACT_ERRNO(EPERM), call, {}, name);
  }
  for (const auto& [name, when] : conditional) {
    const int call = call_of(name);
    if (call == __NR_SCMP_ERROR || rules.denied.contains(name)) continue;
    for (const auto& refused : when.refused_when) add_rule(filter.get(), SCMP_ACT_ERRNO(EPERM), call, refused, name);
  }
  return filter;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage() {
  std::cerr << "usage: unit-sandbox --unit FILE [--print] [--allow NAME]... [-- PROGRAM ARGS...]\n";
  return kSetupFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string unit;
  bool print = false;
  std::vector<std::string> extra;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--unit" && i + 1 < argc) {
      unit = argv[++i];
    } else if (arg == "--allow" && i + 1 < argc) {
      extra.emplace_back(argv[++i]);
    } else if (arg == "--print") {
      print = true;
    } else {
      return usage();
    }
  }
  if (unit.empty() || (!print && i >= argc)) return usage();
  try {
    auto rules = sandbox::read_unit_rules(read_file(unit), sandbox::systemd_groups());
    for (const auto& name : extra) {
      rules.allowed.insert(name);
      rules.denied.erase(name);
    }
    if (print) {
      std::cout << (rules.allow_list ? "allowed:" : "denied:") << '\n';
      for (const auto& name : rules.allow_list ? rules.allowed : rules.denied) std::cout << name << '\n';
      return 0;
    }
    auto filter = build_filter(rules);
    // As the unit's NoNewPrivileges=yes; it also lets an unprivileged caller load the filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw std::runtime_error("PR_SET_NO_NEW_PRIVS failed");
    if (const int rc = seccomp_load(filter.get()); rc != 0) {
      throw std::runtime_error(std::string("seccomp_load: ") + std::strerror(-rc));
    }
  } catch (const std::exception& error) {
    std::cerr << "unit-sandbox: " << error.what() << '\n';
    return kSetupFailed;
  }
  ::execv(argv[i], argv + i);
  std::cerr << "unit-sandbox: cannot run " << argv[i] << ": " << std::strerror(errno) << '\n';
  return kSetupFailed;
}

// How the system-call rules of a unit file are combined: the same rules systemd applies,
// so that the sandbox tests run our programs under what the shipped units really allow.
#include "unit_rules.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sandbox {
namespace {

// Four groups where @service nests @default, @res and @priv, and @priv nests @res again, so
// expansion must follow nested groups and merge names reached twice.
const GroupTable kGroups{
    {"@default", {"execve", "exit"}},
    {"@service", {"@default", "read", "@res", "@priv"}},
    {"@res", {"sched_setscheduler", "setrlimit"}},
    {"@priv", {"chroot", "@res"}},
};

struct FilterCase {
  const char* name;
  std::vector<std::string> values;
  bool allow_list;
  // The expected set in the mode's list: `allowed` for an allow list, `denied` for a deny list.
  std::set<std::string> listed;
};

TEST(UnitRules, SystemCallFilterLinesCombineInOrder) {
  // For example, in the first case @service expands to chroot, execve, exit, read,
  // sched_setscheduler and setrlimit, and "~@priv @res" removes chroot, sched_setscheduler and
  // setrlimit, leaving execve, exit and read.
  const std::vector<FilterCase> cases{
      {"allow list minus groups", {"@service", "~@priv @res"}, true, {"execve", "exit", "read"}},
      {"a later line adds back",
       {"@service", "~@priv", "sched_setscheduler"},
       true,
       {"execve", "exit", "read", "sched_setscheduler"}},
      {"an allow list always keeps @default", {"read"}, true, {"execve", "exit", "read"}},
      {"an empty value resets", {"~read", "", "chroot"}, true, {"chroot", "execve", "exit"}},
      {"deny list, a later line takes away",
       {"~read chroot:EPERM @res", "chroot"},
       false,
       {"read", "sched_setscheduler", "setrlimit"}},
      {"nested groups expand once", {"~@priv"}, false, {"chroot", "sched_setscheduler", "setrlimit"}},
  };
  for (const auto& c : cases) {
    const auto rules = combine_syscall_filter(c.values, kGroups);
    EXPECT_EQ(rules.allow_list, c.allow_list) << c.name;
    EXPECT_EQ(c.allow_list ? rules.allowed : rules.denied, c.listed) << c.name;
  }
  // An undefined group name throws.
  EXPECT_THROW((void)combine_syscall_filter({"@nonesuch"}, kGroups), std::invalid_argument);
}

TEST(UnitRules, OnlyTheServiceSectionCountsAndContinuationsJoin) {
  // Only the [Service] lines count, so chroot from [Unit] and exit from [Install] are not read,
  // and the commented setrlimit line is skipped.
  const std::string unit =
      "[Unit]\nSystemCallFilter=chroot\n"
      "[Service]\n# SystemCallFilter=setrlimit\nSystemCallFilter=@service \\\n   ~read\n"
      "RestrictAddressFamilies=AF_UNIX\nRestrictAddressFamilies=AF_INET\n"
      "MemoryDenyWriteExecute=yes\nRestrictRealtime=no\n"
      "[Install]\nSystemCallFilter=exit\n";
  EXPECT_EQ(unit_values(unit, "SystemCallFilter"), (std::vector<std::string>{"@service  ~read"}));
  const auto rules = read_unit_rules(unit, kGroups);
  // chroot reaches the allow list through @service, then @priv.
  EXPECT_TRUE(rules.allowed.contains("chroot"));
  EXPECT_TRUE(rules.allowed.contains("read")) << "a ~ inside a value is a name, not an inversion";
  // Two RestrictAddressFamilies= lines are merged into one set.
  EXPECT_EQ(rules.address_families, (std::set<std::string>{"AF_INET", "AF_UNIX"}));
  EXPECT_TRUE(rules.deny_write_execute);
  EXPECT_FALSE(rules.restrict_realtime);
}

TEST(UnitRules, ParsesTheGroupListingOfSystemdAnalyze) {
  // Each group's lines up to a blank line are its members, and its "#" description lines are
  // skipped; the closing commented "Unlisted" block adds no group.
  const auto groups = parse_groups(
      "@default\n    # System calls that are always permitted\n    execve\n    exit\n\n"
      "@system-service\n    # General system service operations\n    @default\n    ioctl\n\n"
      "# Unlisted system calls (supported by the local kernel, but not included in any of the groups listed above):\n"
      "#   acct\n");
  EXPECT_EQ(groups.at("@default"), (std::vector<std::string>{"execve", "exit"}));
  EXPECT_EQ(groups.at("@system-service"), (std::vector<std::string>{"@default", "ioctl"}));
  EXPECT_EQ(groups.size(), 2U);
}

}  // namespace
}  // namespace sandbox

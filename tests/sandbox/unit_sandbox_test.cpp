// The service and the hub as their shipped units run them: under the system calls the
// unit files allow (read from packaging/ at test time, so a change to a unit is checked
// here), refused with EPERM as systemd refuses them. No installation is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "service_fixture.hpp"
#include "test_support/env.hpp"
#include "support/ombu_peer.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ProcessOptions;

constexpr std::string_view kDevices = "events/system/v1/devices";

std::filesystem::path unit_file(std::string_view name) {
  return std::filesystem::path(PLUGVIGIL_SOURCE_DIR) / "packaging" / name;
}

// A sanitized build's leak check traces the process with ptrace at exit, which the units
// rightly refuse: under a sandbox it is off (the other tests check for leaks).
void without_leak_check(std::map<std::string, std::string>& env) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = env.contains("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] : (inherited ? inherited : "");
  env["ASAN_OPTIONS"] = options + (options.empty() ? "" : ":") + "detect_leaks=0";
}

// The launcher and its arguments that run a program under `unit`'s rules.
std::vector<std::string> sandboxed_by(std::string_view unit) {
  return {(test_support::bin_dir() / "unit-sandbox").string(), "--unit", unit_file(unit).string(), "--"};
}

test_support::RunResult run_sandboxed(std::string_view unit, std::vector<std::string> command) {
  auto launcher = sandboxed_by(unit);
  ProcessOptions options;
  options.args.assign(launcher.begin() + 1, launcher.end());
  options.args.insert(options.args.end(), command.begin(), command.end());
  return test_support::run(launcher.front(), std::move(options), 30s);
}

// The launcher refuses what the unit refuses and lets the rest through; otherwise the
// service test below would prove nothing.
TEST(UnitSandbox, RefusesWhatTheUnitRefusesWithEperm) {
  const auto plain = run_sandboxed("plugvigil.service", {"/bin/true"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // sched_setaffinity is one of the @resources calls the unit takes away.
  const auto affinity = run_sandboxed("plugvigil.service", {"/usr/bin/taskset", "-c", "0", "/bin/true"});
  EXPECT_NE(affinity.status, 0);
  EXPECT_THAT(affinity.err, ::testing::HasSubstr("Operation not permitted"));
  ProcessOptions unsandboxed;
  unsandboxed.args = {"-c", "0", "/bin/true"};
  EXPECT_EQ(test_support::run("/usr/bin/taskset", std::move(unsandboxed)).status, 0);
}

// systemd's own rating of the units' hardening ("Overall exposure level for NAME: 1.4 OK"):
// allowing a call or dropping a setting must not raise it past 1.5.
TEST(ShippedUnits, ExposureStaysAtMostOnePointFive) {
  for (const auto* unit : {"plugvigil.service", "ombud.service"}) {
    ProcessOptions options;
    options.args = {"security", "--offline=true", unit_file(unit).string()};
    const auto rated = test_support::run("/usr/bin/systemd-analyze", std::move(options), 60s);
    const auto text = rated.out + rated.err;
    const std::string mark = std::string("Overall exposure level for ") + unit + ": ";
    const auto at = text.find(mark);
    ASSERT_NE(at, std::string::npos) << text;
    const double exposure = std::stod(text.substr(at + mark.size(), 4));
    EXPECT_LE(exposure, 1.5) << unit;
  }
}

// Starts, publishes its scan, answers a ping on both buses and stops with status 0 on
// SIGTERM: the service under plugvigil.service's rules, through a hub under
// ombud.service's rules, which stops with status 0 too.
TEST(UnitSandbox, ServiceAndHubRunUnderTheirUnitsRules) {
  std::map<std::string, std::string> hub_env;
  without_leak_check(hub_env);
  test_support::ScopedEnv scoped({{"ASAN_OPTIONS", hub_env["ASAN_OPTIONS"]}});
  e2e::ServiceEnv env({}, sandboxed_by("ombud.service"));
  env.testbed.add(usb_sim::keyboard(1, {1}));
  auto subscriber = env.subscribe();
  auto options = env.options({"--uri", env.broker.uri()});
  without_leak_check(options.env);
  auto launcher = sandboxed_by("plugvigil.service");
  options.args.insert(options.args.begin(), launcher.begin() + 1, launcher.end());
  options.args.insert(options.args.begin() + static_cast<std::ptrdiff_t>(launcher.size() - 1),
                      (test_support::bin_dir() / "plugvigil").string());
  test_support::Process service(launcher.front(), std::move(options));

  const auto lines =
      e2e::wait_for_lines(*subscriber, [](const auto& seen) { return e2e::count_topic(seen, kDevices) >= 1; });
  ASSERT_GE(e2e::count_topic(lines, kDevices), 1U) << service.output();
  EXPECT_EQ(env.call("requests/vigil/v1/svc/ping"), "") << service.output();
  drill::OmbuPeer peer(env.hub.push_uri(), env.hub.sub_uri(), "replies/sandbox");
  ASSERT_TRUE(peer.send("requests/vigil/ping", "",
                        drill::OmbuPeer::attributes("application/json", "replies/sandbox", "sandbox-1")));
  EXPECT_TRUE(peer.wait_for_replies(1, 10s)) << service.output();

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_for_exit(20s), 0) << service.output();
  EXPECT_THAT(service.output(), ::testing::Not(::testing::HasSubstr("Operation not permitted")));
  EXPECT_EQ(env.hub.stop(), 0) << env.hub.process().output();
}

}  // namespace

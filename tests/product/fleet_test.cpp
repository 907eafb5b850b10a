// A fleet in small: the shipped example bridge configuration joins a machine's broker
// to a central one. A subscriber on the central broker sees the machine's scan and
// events under the machine's prefix, and a request through the central broker gets
// its reply back across the bridge.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "service_fixture.hpp"
#include "usb_sim/device.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMachine = "machine-under-test";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The example bridge configuration, pointed at `central` for machine kMachine.
std::string bridge_config(const test_support::Mosquitto& central) {
  std::ifstream in(std::filesystem::path(PLUGVIGIL_SOURCE_DIR) / "packaging/examples/mosquitto-bridge.conf");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("central.example.net:1883"), std::string::npos);
  auto config = replace_all(text.str(), "central.example.net:1883", "127.0.0.1:" + std::to_string(central.port()));
  return replace_all(std::move(config), "machine-01", kMachine);
}

TEST(FleetBridge, CentralBrokerSeesPrefixedEventsAndRepliesComeBack) {
  e2e::ServiceEnv env;  // its broker is the central one
  auto& central = env.broker;
  test_support::Mosquitto machine({.extra = bridge_config(central)});
  const std::string prefix = "fleet/" + std::string(kMachine) + "/";

  // The bridge announces itself on the central broker once connected (retained).
  test_support::ProcessOptions state;
  state.args = {"-V", "5", "-h", "127.0.0.1", "-p", std::to_string(central.port()), "-t", prefix + "bridge/state",
                "-C", "1", "-W", "15"};
  ASSERT_EQ(test_support::run("/usr/bin/mosquitto_sub", std::move(state), 20s).out, "1\n");

  env.testbed.add(usb_sim::keyboard(1, {2}));
  auto everything = env.subscribe("#");
  auto subscriber = env.subscribe(prefix + "events/#");
  auto service = std::make_unique<test_support::Process>(test_support::bin_dir() / "plugvigil",
                                                         env.options({"--uri", machine.uri()}));

  const auto scan_topic = prefix + "events/system/v1/devices";
  auto lines =
      e2e::wait_for_lines(*subscriber, [&](const auto& seen) { return e2e::count_topic(seen, scan_topic) > 0; });
  EXPECT_EQ(e2e::count_topic(lines, prefix + "events/service/v1/plugvigil/startup"), 1U);
  ASSERT_EQ(e2e::count_topic(lines, scan_topic), 1U);
  const auto scan = std::ranges::find_if(lines, [&](const auto& line) { return line.topic == scan_topic; });
  EXPECT_TRUE(scan->retained) << "the scan stays retained across the bridge";
  EXPECT_NE(scan->payload.find("\"idProduct\":\"C31C\""), std::string::npos) << scan->payload;

  env.testbed.plug(usb_sim::serial_adapter(1, {3}, "ttyUSB0"));
  const auto serial_topic = prefix + "events/system/v1/device/usb-serial";
  lines = e2e::wait_for_lines(*subscriber, [&](const auto& seen) { return e2e::count_topic(seen, serial_topic) > 0; });
  ASSERT_EQ(e2e::count_topic(lines, serial_topic), 1U) << service->output();
  EXPECT_EQ(e2e::count_topic(lines, prefix + "events/system/v1/device/usb/0403/6001"), 1U);

  const auto reply_topic = prefix + "replies/ops-1";
  EXPECT_EQ(
      e2e::call(central,
                {.topic = prefix + "requests/vigil/v1/svc/ping", .reply_topic = reply_topic, .correlation = "fleet-1"}),
      "");
  EXPECT_EQ(e2e::call(central, {.topic = prefix + "requests/vigil/v1/svc/version",
                                .reply_topic = reply_topic,
                                .correlation = "fleet-1"}),
            "\"1.1.0\"\n");
  EXPECT_EQ(
      e2e::call(central,
                {.topic = prefix + "requests/vigil/version", .reply_topic = reply_topic, .correlation = "fleet-1"}),
      "\"0.1.0\"\n");

  EXPECT_EQ(service->stop(), 0) << service->output();
  lines = e2e::wait_for_lines(*subscriber, [&](const auto& seen) {
    return e2e::count_topic(seen, prefix + "events/service/v1/plugvigil/shutdown") > 0;
  });
  EXPECT_EQ(e2e::count_topic(lines, prefix + "events/service/v1/plugvigil/shutdown"), 1U);

  // Only the bridged topics reach the central broker, all below the machine's prefix.
  for (const auto& line : e2e::mqtt_lines(*everything)) {
    EXPECT_TRUE(line.topic.starts_with(prefix)) << line.topic;
  }
}

}  // namespace

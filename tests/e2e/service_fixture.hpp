#pragma once
// plugvigil as a user runs it: a child process under a simulated USB tree, with a real
// mosquitto on a free loopback port and the stand-in hub on ipc sockets, an empty home
// and working directory; subscribers as separate programs (mosquitto_sub) or raw
// ZeroMQ sockets.

#include "test_support/hub.hpp"
#include "test_support/mosquitto.hpp"
#include "test_support/process.hpp"
#include "usb_sim/testbed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// One message as mosquitto_sub printed it.
struct MqttLine {
  bool retained = false;
  std::string topic;
  std::string payload;
};

// One request through mosquitto_rr, with a response topic and correlation data.
struct Request {
  std::string topic;
  std::string payload = {};
  int wait_seconds = 10;
  std::string reply_topic = "replies/e2e";
  std::string correlation = "e2e-1";
};

// The reply's output (its payload and a line end, or nothing for an empty payload), or
// nothing when no reply came within the request's wait.
inline std::optional<std::string> call(const test_support::Mosquitto& broker, const Request& request) {
  test_support::ProcessOptions options;
  options.args = {"-V",
                  "5",
                  "-h",
                  "127.0.0.1",
                  "-p",
                  std::to_string(broker.port()),
                  "-t",
                  request.topic,
                  "-e",
                  request.reply_topic,
                  "-D",
                  "PUBLISH",
                  "correlation-data",
                  request.correlation,
                  "-m",
                  request.payload,
                  "-W",
                  std::to_string(request.wait_seconds)};
  auto result =
      test_support::run("/usr/bin/mosquitto_rr", std::move(options), std::chrono::seconds(request.wait_seconds + 10));
  if (result.status != 0) return std::nullopt;
  return result.out;
}

class ServiceEnv {
 public:
  // `broker_options` configure the broker (the defaults: no TLS, nothing extra);
  // `hub_launcher` runs the hub (see test_support::Hub).
  explicit ServiceEnv(test_support::MosquittoOptions broker_options = {}, std::vector<std::string> hub_launcher = {})
      : broker(std::move(broker_options)), hub(test_support::HubTransport::Ipc, std::move(hub_launcher)) {
    std::filesystem::create_directories(dir.path() / "home");
  }

  // The options that run a program of ours against this machine of tests.
  test_support::ProcessOptions options(std::vector<std::string> args, const std::string& log = "info") const {
    test_support::ProcessOptions options;
    options.args = std::move(args);
    options.cwd = dir.path();
    options.env = testbed.child_env();
    options.env["HOME"] = (dir.path() / "home").string();
    options.env["PLUGVIGIL_LOG"] = log;
    options.env["PLUGVIGIL_LOG_STYLE"] = "never";
    for (const auto& [name, value] : hub.env()) options.env[name] = value;
    options.unset_env = test_support::Hub::variables();
    // Neither the broker settings of the shell nor the notify socket of a supervisor
    // that runs the tests.
    for (const auto* name : {"VELNA_MQTT_URI", "VELNA_MQTT_USERNAME", "VELNA_MQTT_PASSWORD", "NOTIFY_SOCKET",
                             "WATCHDOG_USEC", "WATCHDOG_PID"}) {
      options.unset_env.emplace_back(name);
    }
    return options;
  }

  // plugvigil serving on this broker and hub (extra arguments after --uri).
  std::unique_ptr<test_support::Process> start(std::vector<std::string> extra = {}, const std::string& log = "info") {
    std::vector<std::string> args{"--uri", broker.uri()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::Process>(test_support::bin_dir() / "plugvigil",
                                                   options(std::move(args), log));
  }

  // A subscriber to `filter` that keeps the retain flag as published; ready (its
  // subscription acknowledged) on return.
  std::unique_ptr<test_support::Process> subscribe(const std::string& filter = "events/#") {
    test_support::ProcessOptions options;
    // Line-buffered, or its debug lines (the SUBACK) reach the file only at exit.
    options.args = {
        "-oL",  "/usr/bin/mosquitto_sub", "-V", "5",  "-h",      "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
        filter, "--retain-as-published",  "-d", "-F", "%r|%t|%p"};
    auto subscriber = std::make_unique<test_support::Process>("/usr/bin/stdbuf", std::move(options));
    EXPECT_TRUE(subscriber->wait_for_output("received SUBACK", 10s, test_support::Stream::Out));
    return subscriber;
  }

  // A request to this service's broker (see e2e::call).
  std::optional<std::string> call(const std::string& topic, const std::string& payload = "", int wait_seconds = 10) {
    return e2e::call(broker, {.topic = topic, .payload = payload, .wait_seconds = wait_seconds});
  }

  test_support::TempDir dir;
  usb_sim::Testbed testbed;
  test_support::Mosquitto broker;
  test_support::Hub hub;
};

// The messages a mosquitto_sub child has printed so far.
inline std::vector<MqttLine> mqtt_lines(const test_support::Process& subscriber) {
  std::vector<MqttLine> lines;
  std::istringstream out(subscriber.output(test_support::Stream::Out));
  for (std::string line; std::getline(out, line);) {
    if (line.size() < 2 || (line[0] != '0' && line[0] != '1') || line[1] != '|') continue;
    const auto bar = line.find('|', 2);
    if (bar == std::string::npos) continue;
    lines.push_back({line[0] == '1', line.substr(2, bar - 2), line.substr(bar + 1)});
  }
  return lines;
}

// Waits (bounded) until `done` holds for the lines printed so far; returns them.
inline std::vector<MqttLine> wait_for_lines(const test_support::Process& subscriber,
                                            const std::function<bool(const std::vector<MqttLine>&)>& done,
                                            std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto lines = mqtt_lines(subscriber);
  while (!done(lines) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    lines = mqtt_lines(subscriber);
  }
  return lines;
}

inline std::size_t count_topic(const std::vector<MqttLine>& lines, std::string_view topic) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [&](const MqttLine& line) { return line.topic == topic; }));
}

}  // namespace e2e

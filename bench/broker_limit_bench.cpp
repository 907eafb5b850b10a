// The service against the broker it meets in the field, side by side in one run with
// the same service against a broker whose in-flight limit is raised: a mosquitto with
// default settings announces a Receive Maximum of 20, and a client that keeps more QoS 1
// publishes under way than that is held back by Paho C for about a second.
//
//   pings   300 requests sent at once (pipelined) -> their replies at our subscriber:
//           replies per second, and the largest gap between two consecutive replies
//   burst   40 mice plugged at once -> their events at our subscriber: events per
//           second, and the largest gap between two consecutive events
//
// Each at MQTT 5 and, for the burst, at MQTT 3.1.1 (no Receive Maximum there: the
// service keeps corvane::mqtt::MqttClient::kMqtt3PublishLimit publishes under way).
// The goal on the default broker: no gap over 100 ms, and at least 80 % of the raised
// broker's throughput.
//
// Usage: broker_limit_bench [rounds (3)]
#include "support/datagram_queue.hpp"
#include "test_support/hub.hpp"
#include "test_support/mosquitto.hpp"
#include "test_support/mqtt_subscriber.hpp"
#include "test_support/process.hpp"
#include "usb_sim/testbed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::Clock;
using test_support::Process;
using test_support::Received;

constexpr std::size_t kPings = 300;
constexpr std::size_t kBurst = 40;

struct Flow {
  std::size_t seen = 0;
  double per_second = 0;
  double max_gap_ms = 0;
};

// How a run of messages arrived: count, rate from the first to the last, largest gap.
Flow flow_of(const std::vector<Received>& messages, Clock::time_point started) {
  Flow flow;
  flow.seen = messages.size();
  if (messages.empty()) return flow;
  const auto span = std::chrono::duration<double>(messages.back().at - started).count();
  flow.per_second = span > 0 ? static_cast<double>(messages.size()) / span : 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    flow.max_gap_ms = std::max(flow.max_gap_ms,
                               std::chrono::duration<double, std::milli>(messages[i].at - messages[i - 1].at).count());
  }
  return flow;
}

// One broker, one simulated USB tree, one service at one protocol level.
class Rig {
 public:
  Rig(const std::string& broker_extra, bool v3)
      : broker_(test_support::MosquittoOptions{.tls = false, .extra = broker_extra}) {
    dir_.write("plugvigil.conf", "[scan_after_event]\nenable = false\n");
    test_support::ProcessOptions options;
    options.args = {"--uri", broker_.uri()};
    if (v3) options.args.emplace_back("-3");
    options.cwd = dir_.path();
    options.env = testbed_.child_env();
    options.env["HOME"] = dir_.path().string();
    options.env["PLUGVIGIL_LOG"] = "warn";
    for (const auto& [name, value] : hub_.env()) options.env[name] = value;
    options.unset_env = test_support::Hub::variables();
    const auto started = Clock::now();
    service_ = std::make_unique<Process>(test_support::bin_dir() / "plugvigil", std::move(options));
    if (!subscriber_.wait_for(
            started, [](const Received& m) { return m.topic == "events/system/v1/devices"; }, 30s)) {
      throw std::runtime_error("the service did not start: " + service_->output());
    }
    std::this_thread::sleep_for(500ms);  // past the start-up burst
  }
  ~Rig() { service_->stop(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Flow pings(int round) {
    const auto started = Clock::now();
    // QoS 0: our own client must not be what holds the burst back.
    for (std::size_t i = 0; i < kPings; ++i) {
      if (!subscriber_.request("requests/vigil/v1/svc/ping", static_cast<int>(round * kPings + i), 0)) {
        throw std::runtime_error("the subscriber's library refused a request");
      }
    }
    return flow_of(wait_for_count(started, "replies/bench", kPings), started);
  }

  Flow burst() {
    const auto started = Clock::now();
    for (std::size_t i = 0; i < kBurst; ++i) {
      (void)testbed_.plug(usb_sim::mouse(1, {static_cast<std::uint8_t>(next_port_++)}));
    }
    // Each mouse: "usb" and "hid"; wait for the last "hid", then take every event.
    (void)wait_for_count(started, "events/system/v1/device/hid", kBurst);
    std::vector<Received> events;
    for (auto& m : subscriber_.since(started)) {
      if (m.topic.starts_with("events/system/v1/device/")) events.push_back(std::move(m));
    }
    return flow_of(events, started);
  }

 private:
  std::vector<Received> wait_for_count(Clock::time_point started, std::string_view topic, std::size_t count) {
    const auto deadline = Clock::now() + 60s;
    std::vector<Received> matching;
    while (Clock::now() < deadline) {
      matching.clear();
      for (auto& m : subscriber_.since(started)) {
        if (m.topic == topic) matching.push_back(std::move(m));
      }
      if (matching.size() >= count) break;
      std::this_thread::sleep_for(5ms);
    }
    return matching;
  }

  usb_sim::Testbed testbed_;
  test_support::Mosquitto broker_;
  test_support::Hub hub_;
  test_support::TempDir dir_;
  test_support::Subscriber subscriber_{broker_.uri()};
  std::unique_ptr<Process> service_;
  int next_port_ = 1;
};

std::string figure(const Flow& flow, std::size_t expected) {
  return fmt::format("{:>7.0f}/s  gap {:>6.1f} ms  ({}/{})", flow.per_second, flow.max_gap_ms, flow.seen, expected);
}

// The median round by rate.
Flow median(std::vector<Flow> flows) {
  std::ranges::sort(flows, {}, &Flow::per_second);
  return flows[flows.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 3;
  try {
    // A burst of simulated arrivals needs room in the unix datagram queues (see drills/).
    const drill::DatagramQueue queue(1024);
    fmt::print("unix datagram queue: {}\n", queue.description());
    struct Broker {
      const char* name;
      std::string extra;
    };
    // The defaults (Receive Maximum 20), and the same with the limit raised: the only
    // line that differs.
    const Broker brokers[] = {{"default mosquitto", ""}, {"max_inflight_messages 100", "max_inflight_messages 100\n"}};
    fmt::print("{} rounds each, median by rate; gap = largest gap between consecutive replies/events\n", rounds);
    fmt::print("{:<28} | {:<40} | {:<40} | {:<40}\n", "broker", "300 pipelined pings (MQTT 5)",
               "burst of 40 arrivals (MQTT 5)", "burst of 40 arrivals (MQTT 3.1.1)");
    std::vector<std::array<Flow, 3>> results;
    for (const auto& broker : brokers) {
      std::vector<Flow> pings;
      std::vector<Flow> bursts5;
      std::vector<Flow> bursts3;
      {
        Rig rig(broker.extra, false);
        for (int round = 0; round < rounds; ++round) {
          pings.push_back(rig.pings(round));
          bursts5.push_back(rig.burst());
        }
      }
      {
        Rig rig(broker.extra, true);
        for (int round = 0; round < rounds; ++round) bursts3.push_back(rig.burst());
      }
      results.push_back({median(pings), median(bursts5), median(bursts3)});
      const auto& r = results.back();
      fmt::print("{:<28} | {:<40} | {:<40} | {:<40}\n", broker.name, figure(r[0], kPings), figure(r[1], kBurst * 2),
                 figure(r[2], kBurst * 2));
    }
    const auto ratio = [&](std::size_t column) {
      return 100.0 * results[0][column].per_second / std::max(results[1][column].per_second, 1e-9);
    };
    fmt::print("{:<28} | {:<40} | {:<40} | {:<40}\n", "default / raised", fmt::format("{:.0f} %", ratio(0)),
               fmt::format("{:.0f} %", ratio(1)), fmt::format("{:.0f} %", ratio(2)));
  } catch (const std::exception& e) {
    fmt::print(stderr, "broker_limit_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}

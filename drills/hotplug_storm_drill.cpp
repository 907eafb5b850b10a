// Hotplug storm: a thousand simulated devices each plugged in and pulled out again
// within ten seconds (1,000 arrivals and 1,000 removals), keyboards, mice and CDC
// serial devices in turn, on ten buses. Arrivals are paced evenly over the storm; each
// device is pulled as soon as its first event is seen at an MQTT subscriber, so that
// the service has read it before it goes (the simulated tree answers the service's
// device requests from this process, and libusb forgets a device that is gone before
// it was read). Every device gets a product id of its own, so each event names its
// device.
//
// Figures: events seen against the events the devices must give (one per subsystem on
// arrival and on removal), seqNum contiguous in arrival order at the subscriber, scans
// after the storm with the default one-second debounce (one), the storm's duration,
// and the service's peak RSS.
//
// Usage: hotplug_storm_drill [devices (1000)] [storm seconds (10)]
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "drill.hpp"
#include "service_fixture.hpp"
#include "support/datagram_queue.hpp"
#include "support/mqtt_peer.hpp"
#include "support/storm.hpp"

namespace {

using namespace std::chrono_literals;
using drill::Clock;

constexpr std::string_view kDevicesTopic = "events/system/v1/devices";
constexpr std::string_view kDeviceTopicPrefix = "events/system/v1/device/";
// Simulated events queued per watching socket: a plug is up to four of them.
constexpr long kEventQueue = 1024;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int run(std::size_t devices, std::chrono::seconds storm_time) {
  drill::Report report("hotplug_storm", 170s);
  const drill::DatagramQueue queue(kEventQueue);
  report.note("unix datagram queue (net.unix.max_dgram_qlen)", queue.description());
  e2e::ServiceEnv env;
  drill::Storm storm(env.testbed, devices);
  drill::MqttPeer subscriber({.uri = env.broker.uri(), .client_id = "drill-storm", .filters = {"events/#"}});

  auto service = env.start();
  // Serving, and past the start-up burst: the start-up scan, then the scan that follows
  // the enumeration of the buses' root hubs.
  const auto started = Clock::now();
  const bool settled = subscriber.wait_until(
      [](const auto& seen) { return std::ranges::count(seen, kDevicesTopic, &drill::MqttReceived::topic) >= 2; }, 30s);
  report.add("service settled before the storm", settled ? "yes" : "no", "yes", settled);
  if (!settled) {
    fmt::print(stderr, "{}\n", service->output());
    return report.finish();
  }
  std::this_thread::sleep_for(200ms);
  std::size_t cursor = 0;
  (void)subscriber.next(cursor);

  const auto storm_start = Clock::now();
  const auto pace = std::chrono::duration_cast<Clock::duration>(storm_time * 0.9) / devices;
  const auto give_up = storm_start + storm_time + 30s;
  std::size_t plugged = 0;
  while ((plugged < devices || storm.waiting() > 0) && Clock::now() < give_up) {
    bool busy = false;
    if (plugged < devices && Clock::now() >= storm_start + pace * plugged) {
      storm.plug(plugged++);
      busy = true;
    }
    for (const auto& message : subscriber.next(cursor)) busy = storm.seen(message.topic) || busy;
    if (!busy) std::this_thread::sleep_for(200us);
  }
  const auto storm_end = Clock::now();

  // Every event, then the quiet second and its scan, then nothing more.
  const auto expected = storm.expected_events();
  auto count_events = [&](const std::vector<drill::MqttReceived>& seen) {
    return static_cast<std::size_t>(std::ranges::count_if(seen, [&](const drill::MqttReceived& message) {
      return message.at >= storm_start && message.topic.starts_with(kDeviceTopicPrefix);
    }));
  };
  subscriber.wait_until([&](const auto& seen) { return count_events(seen) >= expected; }, 30s);
  std::this_thread::sleep_for(3s);
  // The removals of the last devices come after the storm's loop: they count too.
  for (const auto& message : subscriber.next(cursor)) static_cast<void>(storm.seen(message.topic));
  const long peak_rss = drill::peak_rss_kib(service->pid());
  const long rss_after = drill::rss_kib(service->pid());

  std::vector<std::uint64_t> numbers;
  std::size_t scans = 0;
  Clock::time_point last_event = storm_start;
  for (const auto& message : subscriber.since(storm_start)) {
    if (message.topic == kDevicesTopic) ++scans;
    if (!message.topic.starts_with(kDeviceTopicPrefix)) continue;
    last_event = message.at;
    try {
      numbers.push_back(nlohmann::json::parse(message.payload).at("seqNum").get<std::uint64_t>());
    } catch (const std::exception&) {
      numbers.push_back(0);
    }
  }
  std::size_t gaps = numbers.empty() ? 1 : 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) gaps += numbers[i] == numbers[i - 1] + 1 ? 0 : 1;

  report.add("arrivals", std::to_string(storm.plugged()), fmt::format("= {}", devices), storm.plugged() == devices);
  report.add("removals", std::to_string(storm.unplugged()), fmt::format("= {}", devices), storm.unplugged() == devices);
  const double storm_seconds = seconds_between(storm_start, storm_end);
  report.add("storm duration (first arrival to last removal)", fmt::format("{:.2f} s", storm_seconds),
             fmt::format("<= {} s", storm_time.count()), storm_seconds <= static_cast<double>(storm_time.count()));
  report.add("events published / expected", fmt::format("{} / {}", numbers.size(), expected), "all",
             numbers.size() == expected);
  report.add("seqNum breaks at the subscriber", std::to_string(gaps), "= 0", gaps == 0);
  report.note("seqNum range", numbers.empty() ? "-" : fmt::format("{} .. {}", numbers.front(), numbers.back()));
  report.add("devices whose events do not match their kind", std::to_string(storm.mismatched()), "= 0",
             storm.mismatched() == 0);
  report.add("scans after the storm (debounce 1 s)", std::to_string(scans), "= 1", scans == 1);
  report.note("last event after storm start", fmt::format("{:.2f} s", seconds_between(storm_start, last_event)));
  report.add("service peak RSS", fmt::format("{} KiB", peak_rss), "<= 65536 KiB", peak_rss > 0 && peak_rss <= 65536);
  report.note("service RSS after the storm", fmt::format("{} KiB", rss_after));
  report.note("service settled after", fmt::format("{:.2f} s", seconds_between(started, storm_start)));

  return drill::stop_service_and_finish(report, *service, "the storm");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t devices = argc > 1 ? std::stoul(argv[1]) : 1000;
  const std::chrono::seconds storm_time(argc > 2 ? std::stol(argv[2]) : 10);
  try {
    return run(devices, storm_time);
  } catch (const std::exception& e) {
    fmt::print(stderr, "hotplug_storm: {}\n", e.what());
    return 2;
  }
}

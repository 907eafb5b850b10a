// Shutdown under load: SIGTERM while a hotplug storm (devices plugged at 100 per second
// and pulled once seen) and an RPC flood (ping at 5,000 requests per second, half on
// MQTT 5 and half on the local bus) are running.
//
// Figures: the exit status (0), the "shutdown" service event seen by an MQTT subscriber,
// the retained scan cleared (an empty retained message, and nothing retained for a
// subscriber that comes after the exit), and the time from SIGTERM to exit (at most 2 s).
//
// Usage: shutdown_under_load_drill [requests per second (5000)] [seconds of load before SIGTERM (3)]
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "drill.hpp"
#include "service_fixture.hpp"
#include "support/datagram_queue.hpp"
#include "support/mqtt_peer.hpp"
#include "support/ombu_peer.hpp"
#include "support/storm.hpp"

namespace {

using namespace std::chrono_literals;
using drill::Clock;

constexpr std::string_view kDevicesTopic = "events/system/v1/devices";
constexpr std::string_view kShutdownTopic = "events/service/v1/plugvigil/shutdown";
constexpr std::size_t kStormDevices = 1000;
constexpr auto kPlugPace = 10ms;
// Simulated events queued per watching socket: a plug is up to four of them.
constexpr long kEventQueue = 1024;

// Calls `send(index)` at `rate` per second until `stop` is set (bounded by `limit`).
template <typename Send>
std::size_t paced_until(double rate, const std::atomic<bool>& stop, std::chrono::seconds limit, Send send) {
  const auto start = Clock::now();
  std::size_t sent = 0;
  for (auto now = start; !stop.load() && now < start + limit; now = Clock::now()) {
    const auto due = static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() * rate);
    while (sent < due && !stop.load()) send(sent++);
    std::this_thread::sleep_for(500us);
  }
  return sent;
}

int run(double rate, std::chrono::seconds load_time) {
  drill::Report report("shutdown_under_load", 170s);
  const drill::DatagramQueue queue(kEventQueue);
  report.note("unix datagram queue (net.unix.max_dgram_qlen)", queue.description());
  e2e::ServiceEnv env;  // the broker as it ships
  drill::Storm storm(env.testbed, kStormDevices);
  drill::MqttPeer subscriber({.uri = env.broker.uri(), .client_id = "drill-shutdown-watch", .filters = {"events/#"}});
  auto service = env.start();
  const bool serving = subscriber.wait_until(
      [](const auto& seen) { return std::ranges::count(seen, kDevicesTopic, &drill::MqttReceived::topic) >= 1; }, 30s);
  report.add("service serving before the load", serving ? "yes" : "no", "yes", serving);
  if (!serving) {
    drill::show_service_log(service->output());
    return report.finish();
  }

  drill::MqttPeer requester({.uri = env.broker.uri(), .client_id = "drill-shutdown-rpc", .filters = {"replies/load"}});
  drill::OmbuPeer local(env.hub.push_uri(), env.hub.sub_uri(), "replies/load-ombu");

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> requests{0};
  const auto limit = load_time + 30s;
  std::thread mqtt_flood([&] {
    requests += paced_until(rate / 2, stop, limit, [&](std::size_t index) {
      (void)requester.request("requests/vigil/v1/svc/ping", "replies/load", fmt::format("m:{}", index));
    });
  });
  std::thread ombu_flood([&] {
    requests += paced_until(rate / 2, stop, limit, [&](std::size_t index) {
      (void)local.send(
          "requests/vigil/ping", "",
          drill::OmbuPeer::attributes("application/json", "replies/load-ombu", fmt::format("o:{}", index)));
    });
  });

  // The storm runs on this thread; SIGTERM goes out once the load has run for a while.
  const auto load_start = Clock::now();
  std::size_t cursor = 0;
  (void)subscriber.next(cursor);
  std::optional<Clock::time_point> signalled;
  std::optional<int> status;
  std::optional<Clock::time_point> exited;
  std::size_t plugged = 0;
  while (!exited && Clock::now() < load_start + limit) {
    if (plugged < kStormDevices && Clock::now() >= load_start + kPlugPace * plugged) storm.plug(plugged++);
    for (const auto& message : subscriber.next(cursor)) (void)storm.seen(message.topic);
    if (!signalled && Clock::now() >= load_start + load_time) {
      signalled = Clock::now();
      service->signal(SIGTERM);
    }
    if (signalled) {
      status = service->wait_for_exit(1ms);
      if (status) exited = Clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  stop = true;
  mqtt_flood.join();
  ombu_flood.join();
  if (!exited) status = service->wait_for_exit(10s);

  report.note("load before SIGTERM", fmt::format("{} s: {} devices plugged, {} pulled; requests at {:.0f}/s",
                                                 load_time.count(), storm.plugged(), storm.unplugged(), rate));
  report.note("requests sent in all", std::to_string(requests.load()));
  report.add("exit status", status ? std::to_string(*status) : "still running", "= 0", status == 0);
  const double exit_seconds = exited && signalled ? std::chrono::duration<double>(*exited - *signalled).count() : -1;
  report.add("time from SIGTERM to exit", exited ? fmt::format("{:.3f} s", exit_seconds) : "did not exit", "<= 2 s",
             exited && exit_seconds <= 2.0);

  // What the subscriber saw after the signal: the shutdown event, then the empty
  // retained message that deletes the scan.
  const auto after = subscriber.since(signalled.value_or(load_start));
  const auto shutdown = std::ranges::find(after, kShutdownTopic, &drill::MqttReceived::topic);
  report.add("shutdown event seen", shutdown != after.end() ? "yes" : "no", "yes", shutdown != after.end());
  const bool cleared = std::ranges::any_of(after, [](const drill::MqttReceived& message) {
    return message.topic == kDevicesTopic && message.payload.empty();
  });
  report.add("empty message on the scan topic after the signal", cleared ? "yes" : "no", "yes", cleared);
  bool retained_left = false;
  {
    drill::MqttPeer late(
        {.uri = env.broker.uri(), .client_id = "drill-shutdown-late", .filters = {std::string(kDevicesTopic)}});
    retained_left = late.wait_until([](const auto& seen) { return !seen.empty(); }, 1s);
  }
  report.add("retained scan left for a later subscriber", retained_left ? "yes" : "no", "no", !retained_left);
  const auto log = service->output();
  const bool exiting_logged = log.find("INFO plugvigil: Exiting") != std::string::npos;
  report.add("\"Exiting\" logged", exiting_logged ? "yes" : "no", "yes", exiting_logged);

  storm.unplug_all();
  const int result = report.finish();
  if (result != 0) drill::show_service_log(log);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::stod(argv[1]) : 5000.0;
  const std::chrono::seconds load_time(argc > 2 ? std::stol(argv[2]) : 3);
  try {
    return run(rate, load_time);
  } catch (const std::exception& e) {
    fmt::print(stderr, "shutdown_under_load: {}\n", e.what());
    return 2;
  }
}

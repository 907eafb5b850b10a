// Peers that stop taking part while the service runs: an MQTT subscriber that never
// reads (against the broker's small queue limits), the local-bus hub killed and started
// again, and a USB device that never answers its string requests while others come and
// go. The service must keep publishing to everyone else, answer ping, and block nowhere.
#include "drill.hpp"
#include "support/local_listener.hpp"
#include "support/stalled_subscriber.hpp"
#include "support/vigil_watch.hpp"

#include <fmt/format.h>

#include <csignal>
#include <ranges>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::MqttLine;

// The broker holds few messages for a subscriber that does not acknowledge them.
constexpr std::string_view kBrokerLimits = "max_inflight_messages 5\nmax_queued_messages 10\n";
// Each serial cycle publishes four device events (two on plug, two on unplug), so 12 cycles
// publish 48 events against a broker that holds 5 in flight and 10 queued for the stalled client.
constexpr int kStalledCycles = 12;
// Cycles run while the hub is dead; 5 cycles give the 20 outage events the phase b note counts
// against.
constexpr int kHubDownCycles = 5;
// After the hub is back, 3 cycles give the 12 events that the local bus must show numbered
// straight after the outage.
constexpr int kHubBackCycles = 3;
// More than the monitor's channel holds (8).
constexpr int kBurstDevices = 10;
// count_events is called with this vendor and no product, so any event carrying this vendor counts
// as the hung device's.
constexpr std::string_view kHungVendor = "0781";
// A serial adapter gives a USB and a usb-serial event each way.
constexpr std::size_t kSerialEvents = 2;
// The bound check_latency applies to the slowest single plug or unplug in a run of serial cycles.
constexpr auto kEventWithin = 2s;
// The bound on the hung device's add event and on the burst's adds and removes, each timed from
// its own start point.
constexpr auto kHungDeviceWithin = 15s;
constexpr int kPingWaitSeconds = 5;

// Converts any steady_clock duration to fractional seconds, e.g. 1500 ms gives 1.5.
double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string in_seconds(double value) { return value < 0 ? "never" : fmt::format("{:.2f} s", value); }

// An empty product matches every product of the vendor, so the hung-device counts ignore the
// product id.
std::size_t count_events(const std::vector<drill::DeviceEvent>& events, std::string_view type, std::string_view vendor,
                         std::string_view product = {}) {
  return static_cast<std::size_t>(std::ranges::count_if(events, [&](const drill::DeviceEvent& event) {
    return event.type == type && event.id_vendor == vendor && (product.empty() || event.id_product == product);
  }));
}

std::vector<std::uint64_t> numbers_of(const std::vector<MqttLine>& lines) {
  return drill::seq_numbers(drill::device_events(lines));
}

// The scan published last, when nothing came after it.
std::optional<std::string> final_scan(const std::vector<MqttLine>& lines) {
  // Any event line after the last scan gives nullopt, so a wait on this only ends once a scan has
  // followed every event.
  if (lines.empty() || lines.back().topic != drill::kDevicesTopic) return std::nullopt;
  return lines.back().payload;
}

// Runs phases a, b and c and then the shutdown, in that order, against one service. expected_
// accumulates across the phases, so every seqNum check assumes all earlier events as well.
class Drill {
 public:
  // kBrokerLimits goes to the broker as extra configuration, so a QoS 1 subscriber that never
  // acknowledges fills its queue after a few messages.
  Drill()
      : report_("slow_peers", 170s),
        env_(test_support::MosquittoOptions{.tls = false, .extra = std::string(kBrokerLimits)}) {}

  int run() {
    env_.testbed.add(usb_sim::keyboard(1, {1}));
    // The observer and the local listener attach before the service starts, so both can see events
    // from seqNum 1.
    observer_ = env_.subscribe();
    local_.emplace(env_.hub, std::string(drill::kDeviceEventPrefix));
    report_.add("local subscriber attached at start", local_->wait_attached(10s) ? "yes" : "no", "yes",
                local_->lines().empty());
    service_ = env_.start();
    // If the RPC adapter line does not appear within 20 s, the report fails and none of the phases
    // run.
    if (!service_->wait_for_output("Running RPC adapter", 20s)) {
      report_.add("service started", "no", "yes", false);
      return report_.finish();
    }
    // The device events seen before the second scan become the baseline, numbered 1..expected_.
    // The local listener gets 10 s to reach the same count, and that wait is not checked.
    const auto settled = e2e::wait_for_lines(
        *observer_, [](const auto& lines) { return e2e::count_topic(lines, drill::kDevicesTopic) >= 2; });
    expected_ = drill::device_events(settled).size();
    local_->wait_for([this](const auto& lines) { return drill::device_events(lines).size() >= expected_; }, 10s);

    stalled_subscriber();
    hub_gone_and_back();
    hung_device();
    finish_service();
    return report_.finish();
  }

 private:
  // Plugs `device`, waits for its `events` at the observer, unplugs it and waits again;
  // the longer of the two waits, or nothing when an event did not come in time.
  std::optional<Clock::duration> plug_cycle(const usb_sim::Device& device, std::size_t events) {
    Clock::duration slowest{};
    std::string sysname;
    for (const bool plugging : {true, false}) {
      const auto start = Clock::now();
      if (plugging) {
        sysname = env_.testbed.plug(device);
      } else {
        env_.testbed.unplug(sysname);
      }
      // expected_ is raised before the wait, so a cycle that times out still counts its events and
      // later seqNum checks expect them. For example, starting at 6, one serial cycle moves
      // expected_ to 8 and then 10.
      expected_ += events;
      const auto want = expected_;
      const auto lines = e2e::wait_for_lines(
          *observer_, [want](const auto& seen) { return drill::device_events(seen).size() >= want; }, 10s);
      if (drill::device_events(lines).size() < want) return std::nullopt;
      // The time runs from the plug or unplug call until the count reached `want` in the
      // observer's output, so it includes the polling delay of wait_for_lines.
      slowest = std::max(slowest, Clock::now() - start);
    }
    return slowest;
  }

  // `count` plug cycles of a serial adapter; the slowest event, or -1 if one was missing.
  double serial_cycles(int count) {
    Clock::duration slowest{};
    for (int i = 0; i < count; ++i) {
      // Each cycle plugs a fresh adapter at the same port and tty. The first missing cycle stops
      // the run and yields -1.
      const auto took = plug_cycle(usb_sim::serial_adapter(1, {2}, "ttyUSB0"), kSerialEvents);
      if (!took) return -1;
      slowest = std::max(slowest, *took);
    }
    return seconds(slowest);
  }

  // Every device event at the observer, numbered 1..expected with nothing missing.
  void check_observer(const std::string& label) {
    const auto numbers = numbers_of(e2e::mqtt_lines(*observer_));
    const auto expected = drill::run_of(1, expected_);
    // The whole list must equal 1..expected_, so a gap, a duplicate or a reordering fails the
    // check.
    report_.add(label, drill::describe(numbers), drill::describe(expected), numbers == expected);
  }

  void check_ping(const std::string& label) {
    const auto start = Clock::now();
    // The measured time includes the wait inside answers_ping, which gives up after
    // kPingWaitSeconds.
    const bool answered = drill::answers_ping(env_, kPingWaitSeconds);
    report_.add(label, answered ? fmt::format("answered in {:.2f} s", seconds(Clock::now() - start)) : "no answer",
                "answered", answered);
  }

  void check_latency(const std::string& label, double slowest) {
    report_.add(label, in_seconds(slowest), fmt::format("<= {} s", kEventWithin.count()),
                slowest >= 0 && slowest <= seconds(kEventWithin));
  }

  // (a) A subscriber that never reads, while devices come and go.
  void stalled_subscriber() {
    // The stalled client lives for the whole of phase a and is torn down when the function
    // returns.
    drill::StalledSubscriber stalled(env_.broker.port(), "events/#", 5s);
    report_.add("a: stalled subscriber subscribed (QoS 1, never reads)", stalled.subscribed() ? "yes" : "no", "yes",
                stalled.subscribed());
    // This is the seqNum of the first event in this phase, used only for the note.
    const auto first = expected_ + 1;
    check_latency("a: slowest event at the other subscriber", serial_cycles(kStalledCycles));
    check_observer("a: MQTT subscriber, seqNum");
    // The local bus must also show 1..expected_ in full, so the stalled MQTT client has held back
    // nothing on the other transport.
    const auto want = expected_;
    local_->wait_for([want](const auto& lines) { return drill::device_events(lines).size() >= want; }, 5s);
    const auto local_numbers = drill::seq_numbers(drill::device_events(local_->lines()));
    const auto local_expected = drill::run_of(1, expected_);
    report_.add("a: local-bus subscriber, seqNum", drill::describe(local_numbers), drill::describe(local_expected),
                local_numbers == local_expected);
    check_ping("a: ping while the subscriber is stalled");
    report_.note("a: stalled subscriber: still connected, bytes unread",
                 fmt::format("{}, {}", stalled.still_connected() ? "yes" : "no", stalled.unread_bytes()));
    report_.note("a: events published meanwhile", fmt::format("seqNum {}..{}", first, expected_));
  }

  // (b) The hub killed while devices come and go, then started again.
  void hub_gone_and_back() {
    env_.hub.process().signal(SIGKILL);
    const auto killed = env_.hub.process().wait_for_exit(10s);
    // The wait status is compared to 128 + SIGKILL, the 137 named in the expected text.
    report_.add("b: hub killed", killed ? fmt::format("status {}", *killed) : "still running", "status 137",
                killed == 128 + SIGKILL);
    // This line count marks where lines delivered after the outage begin.
    const auto before_outage = local_->lines().size();
    check_latency("b: hub gone: slowest event on MQTT", serial_cycles(kHubDownCycles));
    check_observer("b: hub gone: MQTT subscriber, seqNum");
    check_ping("b: hub gone: ping");
    // This is the last seqNum published while the hub was gone.
    const auto outage_last = expected_;

    env_.hub.start();
    const auto restarted = Clock::now();
    const bool attached = local_->wait_attached(10s);
    report_.add("b: local subscriber attached to the new hub",
                attached ? in_seconds(seconds(Clock::now() - restarted)) : "no", "<= 10 s", attached);
    // What the service had queued for the bus while the hub was away, and reached the
    // subscriber once both were attached again: how much depends on who reattached first.
    local_->drain(200ms, 2s);
    // This is a note, not a check: of the 2 × 2 × 5 = 20 outage events, any number may arrive
    // depending on reattach order.
    report_.note("b: outage events that reached the local bus later",
                 fmt::format("{} of {}", drill::device_events(local_->lines_since(before_outage)).size(),
                             2 * kSerialEvents * kHubDownCycles));

    // The mark is taken after the drain, so outage leftovers are excluded from the hub-back check.
    const auto mark = local_->lines().size();
    const auto first = outage_last + 1;
    check_latency("b: hub back: slowest event on MQTT", serial_cycles(kHubBackCycles));
    // With 3 cycles this is 12 events. If outage_last is 78, the local bus must show exactly
    // 79..90.
    const auto want = static_cast<std::size_t>(expected_ - outage_last);
    local_->wait_for(
        [&](const auto& lines) {
          return drill::device_events({lines.begin() + static_cast<long>(mark), lines.end()}).size() >= want;
        },
        5s);
    const auto numbers = drill::seq_numbers(drill::device_events(local_->lines_since(mark)));
    const auto expected = drill::run_of(first, want);
    report_.add("b: hub back: local-bus subscriber, seqNum", drill::describe(numbers), drill::describe(expected),
                numbers == expected);
    check_observer("b: hub back: MQTT subscriber, seqNum");
  }

  // Events of one mouse each way, counted alone with the bus quiet.
  std::pair<std::size_t, std::size_t> mouse_events() {
    std::pair<std::size_t, std::size_t> counts;
    std::string sysname;
    for (const bool plugging : {true, false}) {
      const auto before = e2e::mqtt_lines(*observer_).size();
      if (plugging) {
        sysname = env_.testbed.plug(usb_sim::mouse(1, {4}));
      } else {
        env_.testbed.unplug(sysname);
      }
      // Settled once the scan after the quiet time has followed the device's events.
      const auto lines = e2e::wait_for_lines(*observer_, [before](const auto& seen) {
        // The wait needs at least two new lines and a scan as the newest one. The device events in
        // between are this mouse's count for that direction.
        return seen.size() > before + 1 && seen.back().topic == drill::kDevicesTopic;
      });
      const auto events = drill::device_events({lines.begin() + static_cast<long>(before), lines.end()}).size();
      (plugging ? counts.first : counts.second) = events;
      // expected_ takes the measured count, so the later seqNum checks match whatever one mouse
      // produces.
      expected_ += events;
    }
    return counts;
  }

  // (c) A device that never answers its string requests, with more arrivals behind it
  // than the monitor's channel holds, then their removals.
  void hung_device() {
    const auto [mouse_adds, mouse_removes] = mouse_events();
    report_.note("c: events of one mouse (add, remove), counted alone",
                 fmt::format("{}, {}", mouse_adds, mouse_removes));
    // Baseline adds already seen with this vendor and product; later counts subtract it.
    const auto mice_before = count_events(drill::device_events(e2e::mqtt_lines(*observer_)), "add", "046d", "c077");

    auto hung = usb_sim::mass_storage(1, {3});
    hung.answers_strings = false;
    const auto start = Clock::now();
    // The timer starts before the hung device is plugged. The ten mice that follow are put on
    // ports 4 to 13.
    const auto hung_sysname = env_.testbed.plug(hung);
    std::vector<std::string> burst;
    for (int i = 0; i < kBurstDevices; ++i) {
      burst.push_back(env_.testbed.plug(usb_sim::mouse(1, {static_cast<std::uint8_t>(4 + i)})));
    }
    check_ping("c: ping while the device hangs");

    // For example, with 2 adds per mouse, the burst must yield 20 add events.
    const auto want_adds = kBurstDevices * mouse_adds;
    std::optional<double> hung_seen;
    auto lines = e2e::wait_for_lines(
        *observer_,
        [&](const auto& seen) {
          const auto events = drill::device_events(seen);
          // This records the first poll at which any add of the hung vendor appears, so its
          // precision is bounded by the polling interval.
          if (!hung_seen && count_events(events, "add", kHungVendor) > 0) hung_seen = seconds(Clock::now() - start);
          return hung_seen && count_events(events, "add", "046d", "c077") >= mice_before + want_adds;
        },
        30s);
    // This is taken when the wait returns, that is, when both conditions held, or at the 30 s
    // timeout.
    const auto adds_seen = seconds(Clock::now() - start);
    auto events = drill::device_events(lines);
    const auto hung_adds = count_events(events, "add", kHungVendor);
    report_.add("c: hung device's event after", in_seconds(hung_seen.value_or(-1)),
                fmt::format("<= {} s", kHungDeviceWithin.count()),
                hung_seen && *hung_seen <= seconds(kHungDeviceWithin));
    const auto hung_event =
        std::ranges::find_if(events, [](const auto& event) { return event.id_vendor == kHungVendor; });
    report_.note("c: hung device's product string",
                 hung_event == events.end() ? "no event" : fmt::format("\"{}\"", hung_event->product));
    const auto adds = count_events(events, "add", "046d", "c077") - mice_before;
    report_.add(fmt::format("c: {} mice plugged behind it: add events, all after", kBurstDevices),
                fmt::format("{}, {}", adds, in_seconds(adds_seen)),
                fmt::format("{}, <= {} s", want_adds, kHungDeviceWithin.count()),
                adds == want_adds && adds_seen <= seconds(kHungDeviceWithin));
    // The expected adds, not the counted ones, go into expected_, so missing adds surface again in
    // the final seqNum check.
    expected_ += want_adds + hung_adds;

    const auto want_removes = kBurstDevices * mouse_removes;
    const auto removals = Clock::now();
    for (const auto& sysname : burst) env_.testbed.unplug(sysname);
    lines = e2e::wait_for_lines(
        *observer_,
        [&](const auto& seen) {
          // The single mouse's earlier removes are the baseline, so the threshold is mouse_removes
          // plus the burst's removes.
          return count_events(drill::device_events(seen), "remove", "046d", "c077") >= mouse_removes + want_removes;
        },
        30s);
    const auto removes = count_events(drill::device_events(lines), "remove", "046d", "c077") - mouse_removes;
    const auto removes_seen = seconds(Clock::now() - removals);
    report_.add("c: their removals: events, all after", fmt::format("{}, {}", removes, in_seconds(removes_seen)),
                fmt::format("{}, <= {} s", want_removes, kHungDeviceWithin.count()),
                removes == want_removes && removes_seen <= seconds(kHungDeviceWithin));
    expected_ += want_removes;

    // The hung device is pulled last. The wait then needs as many removes as adds, plus a scan
    // with nothing after it.
    env_.testbed.unplug(hung_sysname);
    const auto after = e2e::wait_for_lines(
        *observer_,
        [&](const auto& seen) {
          return count_events(drill::device_events(seen), "remove", kHungVendor) >= hung_adds &&
                 final_scan(seen).has_value();
        },
        30s);
    const auto hung_removes = count_events(drill::device_events(after), "remove", kHungVendor);
    expected_ += hung_removes;
    report_.add("c: hung device: add, remove events", fmt::format("{}, {}", hung_adds, hung_removes), "n, n (n > 0)",
                hung_adds > 0 && hung_removes == hung_adds);
    const auto scan = final_scan(after);
    // The scan size is -1 when no final scan arrived.
    const long devices = scan ? drill::scan_size(*scan) : -1;
    report_.add("c: scan once all is quiet, devices", std::to_string(devices), "= 2", devices == 2);
    check_observer("c: MQTT subscriber, seqNum");
  }

  void finish_service() {
    check_ping("end: ping");
    report_.add("end: service still running", service_->running() ? "yes" : "no", "yes", service_->running());
    const auto start = Clock::now();
    service_->signal(SIGTERM);
    // If the service has not exited within 10 s, stop with a 1 s limit supplies the status
    // instead.
    auto status = service_->wait_for_exit(10s);
    if (!status) status = service_->stop(1s);
    report_.add("end: exit status on SIGTERM", fmt::format("{} after {:.2f} s", *status, seconds(Clock::now() - start)),
                "0", status == 0);
    drill::note_log(report_, "end: service log", service_->output());
    const auto broker_log = env_.broker.process().output();
    // The broker log is split on newlines and every line containing "dropped" is counted; this is
    // only noted.
    const auto dropped = std::ranges::count_if(std::views::split(broker_log, '\n'), [](const auto& line) {
      return std::string_view(line.begin(), line.end()).find("dropped") != std::string_view::npos;
    });
    report_.note("end: broker log lines telling of dropped messages", std::to_string(dropped));
  }

  drill::Report report_;
  e2e::ServiceEnv env_;
  std::unique_ptr<test_support::Process> observer_;
  // The listener is optional because it is built in run, once the hub is up.
  std::optional<drill::LocalListener> local_;
  std::unique_ptr<test_support::Process> service_;
  // Events counted into expected_ include any that timed out, so this is the seqNum the observer
  // should have reached.
  std::size_t expected_ = 0;  // device events published so far
};

}  // namespace

int main() {
  Drill drill;
  return drill.run();
}

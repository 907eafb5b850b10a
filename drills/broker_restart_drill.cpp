// The broker is killed and started again three times while the service runs under a
// supervisor that restarts it one second after a failed exit, as systemd's
// Restart=on-failure does. Each time the service must exit with status 1, be back
// (startup event and retained scan) within five seconds of the broker, and lose no
// event or scan once back.
#include "drill.hpp"
#include "support/vigil_watch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::MqttLine;

constexpr int kRounds = 3;
constexpr auto kBrokerDownFor = 2s;
constexpr auto kBackWithin = 5s;
// The serial adapter plugged and unplugged after each return: its USB and its
// usb-serial event, each way.
constexpr std::size_t kPlugEvents = 2;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool has_startup_and_scan(const std::vector<MqttLine>& lines) {
  return e2e::count_topic(lines, drill::kStartupTopic) >= 1 && e2e::count_topic(lines, drill::kDevicesTopic) >= 1;
}

// The start-up scan is retained; the later one follows the initial events' quiet time.
bool has_settled(const std::vector<MqttLine>& lines) { return e2e::count_topic(lines, drill::kDevicesTopic) >= 2; }

std::size_t count_of(const std::vector<drill::DeviceEvent>& events, std::string_view type, std::string_view vendor) {
  return static_cast<std::size_t>(std::ranges::count_if(
      events, [&](const drill::DeviceEvent& event) { return event.type == type && event.id_vendor == vendor; }));
}

// The scan published last, after every other message: the state once all is quiet.
std::optional<std::string> final_scan(const std::vector<MqttLine>& lines) {
  if (lines.empty() || lines.back().topic != drill::kDevicesTopic) return std::nullopt;
  return lines.back().payload;
}

// What an observer attached from the broker's return saw of the service's new life:
// its startup event first, its retained scan, then its events.
struct Return {
  double seconds = -1;
  std::optional<std::string> startup_payload;
  bool scan_retained = false;
  long scan_devices = -1;
};

Return watch_return(const test_support::Process& observer, Clock::time_point back) {
  Return seen;
  const auto lines = e2e::wait_for_lines(observer, has_startup_and_scan, 30s);
  if (!has_startup_and_scan(lines)) return seen;
  seen.seconds = seconds_since(back);
  const auto startup = std::ranges::find(lines, drill::kStartupTopic, &MqttLine::topic);
  const auto scan = std::ranges::find(lines, drill::kDevicesTopic, &MqttLine::topic);
  seen.startup_payload = startup->payload;
  seen.scan_retained = scan->retained;
  seen.scan_devices = drill::scan_size(scan->payload);
  return seen;
}

class Drill {
 public:
  Drill() : report_("broker_restart", 170s) {}

  int run() {
    env_.testbed.add(usb_sim::keyboard(1, {1}));
    observer_ = env_.subscribe();
    supervisor_.emplace(env_, 1s);
    baseline();
    for (int round = 1; round <= kRounds; ++round) restart_broker(round);
    const auto status = supervisor_->stop();
    report_.add("exit status on SIGTERM at the end", status ? std::to_string(*status) : "none", "= 0", status == 0);
    summarize_logs();
    return report_.finish();
  }

 private:
  // The first life: how many events the devices present at start give.
  void baseline() {
    const auto lines = e2e::wait_for_lines(*observer_, has_settled, 30s);
    const auto events = drill::device_events(lines);
    initial_events_ = events.size();
    initial_scan_devices_ = final_scan(lines) ? drill::scan_size(*final_scan(lines)) : -1;
    report_.add("first start: initial events, seqNum", drill::describe(drill::seq_numbers(events)), "1..n, n > 0",
                !events.empty() && drill::seq_numbers(events) == drill::run_of(1, events.size()));
    report_.add("first start: devices in scan", std::to_string(initial_scan_devices_), "= 2",
                initial_scan_devices_ == 2);
  }

  void restart_broker(int round) {
    const auto label = [round](std::string_view what) { return fmt::format("round {}: {}", round, what); };
    const auto serving = supervisor_->running_pid();
    const auto exits_before = supervisor_->exits().size();

    env_.broker.process().signal(SIGKILL);
    const auto killed = Clock::now();
    env_.broker.process().wait_for_exit(10s);
    std::this_thread::sleep_for(kBrokerDownFor);
    // The broker returns just after a start without it has failed, so the supervisor's
    // whole restart delay falls into the time measured: the slowest return there is.
    const bool failed_again = supervisor_->wait_for_exits(supervisor_->exits().size() + 1, 10s);
    // The observer attaches well within that delay; should it not, the supervisor waits
    // for it, which can only lengthen the time measured.
    supervisor_->hold(true);
    const bool quiet = failed_again && supervisor_->wait_for_no_service(20s);
    const auto exits = supervisor_->exits();
    std::vector<int> statuses;
    std::optional<double> exit_after;
    for (auto exit = exits.begin() + static_cast<long>(exits_before); exit != exits.end(); ++exit) {
      statuses.push_back(exit->status);
      if (serving && exit->pid == *serving) exit_after = std::chrono::duration<double>(exit->at - killed).count();
    }
    const bool all_one = !statuses.empty() && std::ranges::all_of(statuses, [](int status) { return status == 1; });
    report_.add(label("exit statuses (lost broker, then starts without one)"), fmt::format("{}", statuses), "all 1",
                quiet && exit_after.has_value() && all_one);
    report_.note(label("service exited after the kill"), exit_after ? fmt::format("{:.2f} s", *exit_after) : "never");

    env_.broker.start();
    const auto back = Clock::now();
    observer_ = env_.subscribe();
    supervisor_->hold(false);

    const auto seen = watch_return(*observer_, back);
    const auto pid = supervisor_->running_pid();
    const auto expected_startup =
        pid ? fmt::format("{{\"svc\":\"plugvigil\",\"ver\":\"0.3.2\",\"pid\":{}}}", *pid) : std::string();
    report_.add(label("startup event and retained scan back after"),
                seen.seconds < 0 ? "never" : fmt::format("{:.2f} s", seen.seconds), "<= 5 s",
                seen.seconds >= 0 && seen.seconds <= std::chrono::duration<double>(kBackWithin).count());
    report_.add(label("startup event names the running service"), seen.startup_payload.value_or("none"),
                "pid of the new start", seen.startup_payload == expected_startup);
    report_.add(label("scan retained, devices"),
                fmt::format("{}, {}", seen.scan_retained ? "retained" : "not retained", seen.scan_devices),
                "retained, 2", seen.scan_retained && seen.scan_devices == initial_scan_devices_);

    plug_and_unplug(round);
  }

  // Every event of the new life, the plugged device's both ways, numbered from 1 with no
  // gap, and a scan after them that lists what is left.
  void plug_and_unplug(int round) {
    const auto label = [round](std::string_view what) { return fmt::format("round {}: {}", round, what); };
    e2e::wait_for_lines(*observer_, has_settled, 15s);
    const auto sysname = env_.testbed.plug(usb_sim::serial_adapter(1, {2}, "ttyUSB0"));
    e2e::wait_for_lines(*observer_, [](const auto& lines) {
      return count_of(drill::device_events(lines), "add", "0403") >= kPlugEvents;
    });
    env_.testbed.unplug(sysname);
    const auto lines = e2e::wait_for_lines(*observer_, [](const auto& seen) {
      return count_of(drill::device_events(seen), "remove", "0403") >= kPlugEvents && final_scan(seen).has_value();
    });
    const auto events = drill::device_events(lines);
    const auto numbers = drill::seq_numbers(events);
    const auto expected = drill::run_of(1, initial_events_ + 2 * kPlugEvents);
    report_.add(label("events after return, seqNum"), drill::describe(numbers), drill::describe(expected),
                numbers == expected);
    const auto adds = count_of(events, "add", "0403");
    const auto removes = count_of(events, "remove", "0403");
    report_.add(label("plugged device: adds, removes"), fmt::format("{}, {}", adds, removes),
                fmt::format("{}, {}", kPlugEvents, kPlugEvents), adds == kPlugEvents && removes == kPlugEvents);
    const auto scan = final_scan(lines);
    const long devices = scan ? drill::scan_size(*scan) : -1;
    report_.add(label("scan after the unplug, devices"), std::to_string(devices), "= 2", devices == 2);
  }

  void summarize_logs() {
    const auto logs = supervisor_->logs();
    std::string all;
    for (const auto& log : logs) all += log;
    report_.note("service starts", std::to_string(logs.size()));
    drill::note_log(report_, "service logs, all starts", all);
  }

  drill::Report report_;
  e2e::ServiceEnv env_;
  std::unique_ptr<test_support::Process> observer_;
  std::optional<drill::Supervisor> supervisor_;
  std::size_t initial_events_ = 0;
  long initial_scan_devices_ = -1;
};

}  // namespace

int main() {
  Drill drill;
  return drill.run();
}

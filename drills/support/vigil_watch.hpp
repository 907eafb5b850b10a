#pragma once
// What the drills of the running service share: the service's topics, reading device
// events and their numbers out of a subscriber's lines, the service's log in brief,
// ping over MQTT, and a supervisor that restarts the service the way systemd's
// Restart=on-failure does.

#include "drill.hpp"
#include "service_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drill {

inline constexpr std::string_view kDevicesTopic = "events/system/v1/devices";
inline constexpr std::string_view kStartupTopic = "events/service/v1/plugvigil/startup";
inline constexpr std::string_view kDeviceEventPrefix = "events/system/v1/device/";
inline constexpr std::string_view kPingTopic = "requests/vigil/v1/svc/ping";

struct DeviceEvent {
  std::string topic;
  std::string type;  // "add" or "remove"
  std::uint64_t seq_num = 0;
  std::string id_vendor;   // lower-case hex
  std::string id_product;  // lower-case hex
  std::string product;     // the device's own product string; empty when it could not be read
};

// The device events among `lines`, in the order received; lines that do not parse are
// left out (and so show up as missing numbers).
std::vector<DeviceEvent> device_events(const std::vector<e2e::MqttLine>& lines);
// The events' numbers in the order received.
std::vector<std::uint64_t> seq_numbers(const std::vector<DeviceEvent>& events);
// "1..12" for a contiguous run, otherwise the numbers themselves.
std::string describe(const std::vector<std::uint64_t>& numbers);
// first, first + 1, ..., first + count - 1
std::vector<std::uint64_t> run_of(std::uint64_t first, std::size_t count);

// How many devices a scan payload lists; -1 when it is not a JSON array.
long scan_size(const std::string& payload);

// The warnings and errors in a log, counted, with the first few quoted.
struct LogSummary {
  std::size_t warnings = 0;
  std::size_t errors = 0;
  std::size_t sanitizer_reports = 0;  // AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer, ...
  std::vector<std::string> quoted;    // without their time stamps
  [[nodiscard]] std::string counts() const;
};
LogSummary summarize_log(const std::string& log, std::size_t quote_at_most = 3);

// Notes the summary of `log` in `report`: the counts, then each quoted line; and holds
// the log to having no sanitizer report.
void note_log(Report& report, const std::string& name, const std::string& log);

// True when the service answered ping through the broker within `wait_seconds`.
bool answers_ping(e2e::ServiceEnv& env, int wait_seconds = 5);

// Starts the service, and starts it again one second after every exit with a non-zero
// status, until stopped. Its own thread owns the processes.
class Supervisor {
 public:
  struct Exit {
    int pid = 0;
    int status = 0;
    std::chrono::steady_clock::time_point at;
  };

  Supervisor(e2e::ServiceEnv& env, std::chrono::milliseconds restart_delay);
  ~Supervisor();  // stops the service (SIGTERM) and the loop
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // No new start while held (a start already under way goes on); the restart delay
  // still runs from the exit.
  void hold(bool held);
  // The running service's PID, or nothing between a stop and the next start.
  [[nodiscard]] std::optional<int> running_pid() const;
  // Waits (bounded) until a service other than `pid` runs; its PID.
  std::optional<int> wait_for_start_other_than(std::optional<int> pid, std::chrono::milliseconds limit) const;
  // Waits (bounded) until `count` exits have been seen in all.
  bool wait_for_exits(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits (bounded) until no service runs.
  bool wait_for_no_service(std::chrono::milliseconds limit) const;
  // Every exit so far, in order.
  [[nodiscard]] std::vector<Exit> exits() const;
  // How many times the service was started.
  [[nodiscard]] std::size_t starts() const;
  // The logs of every service started, in order (call after stop()).
  [[nodiscard]] std::vector<std::string> logs() const;
  // Ends the loop and stops the running service with SIGTERM; its exit status.
  std::optional<int> stop();

 private:
  void loop();

  e2e::ServiceEnv& env_;
  const std::chrono::milliseconds restart_delay_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool held_ = false;
  std::optional<int> running_;
  std::optional<int> final_status_;
  std::vector<Exit> exits_;
  std::vector<std::unique_ptr<test_support::Process>> processes_;
  std::thread thread_;
};

}  // namespace drill

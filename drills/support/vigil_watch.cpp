/*
 * Helpers shared by the drills of the running service. device_events turns subscriber lines into
 * DeviceEvent records, and the sequence helpers compare and render their numbers. summarize_log
 * and note_log condense a service log into a Report, and answers_ping round-trips the ping
 * request. Supervisor runs the service on its own thread: loop starts a process, polls it and
 * records each exit, then restarts it after restart_delay_ unless the exit was clean or a stop was
 * asked. All Supervisor state sits under mutex_, and every change is announced on changed_, which
 * the waiting methods block on.
 */
#include "vigil_watch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <sstream>

namespace drill {

using namespace std::chrono_literals;

namespace {

std::string lower(std::string text) {
  // Converts to unsigned char first, since tolower is undefined for negative char values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::vector<DeviceEvent> device_events(const std::vector<e2e::MqttLine>& lines) {
  std::vector<DeviceEvent> events;
  for (const auto& line : lines) {
    if (!line.topic.starts_with(kDeviceEventPrefix)) continue;
    // A non-throwing parse: invalid JSON yields a discarded value, which fails is_object, so the
    // line is skipped.
    const auto json = nlohmann::json::parse(line.payload, nullptr, false);
    if (!json.is_object() || !json.contains("seqNum") || !json["seqNum"].is_number_unsigned()) continue;
    DeviceEvent event{line.topic, json.value("type", ""), json["seqNum"].get<std::uint64_t>(), "", "", ""};
    if (json.contains("usbInfo") && json["usbInfo"].is_object()) {
      const auto& info = json["usbInfo"];
      // Lower-cased so comparisons do not depend on the hex case the service writes.
      event.id_vendor = lower(info.value("idVendor", ""));
      event.id_product = lower(info.value("idProduct", ""));
      event.product = info.value("product", "");
    }
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::uint64_t> seq_numbers(const std::vector<DeviceEvent>& events) {
  std::vector<std::uint64_t> numbers;
  for (const auto& event : events) numbers.push_back(event.seq_num);
  return numbers;
}

std::vector<std::uint64_t> run_of(std::uint64_t first, std::size_t count) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < count; ++i) numbers.push_back(first + i);
  return numbers;
}

std::string describe(const std::vector<std::uint64_t>& numbers) {
  if (numbers.empty()) return "none";
  // {3,4,5} gives "3..5", {3,5} gives "3,5", and a single {7} gives "7..7".
  if (numbers == run_of(numbers.front(), numbers.size())) return fmt::format("{}..{}", numbers.front(), numbers.back());
  return fmt::format("{}", fmt::join(numbers, ","));
}

long scan_size(const std::string& payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  // A parse failure or any non-array gives -1; an empty array gives 0.
  return json.is_array() ? static_cast<long>(json.size()) : -1;
}

LogSummary summarize_log(const std::string& log, std::size_t quote_at_most) {
  LogSummary summary;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Sanitizer lines are counted whether or not they also count as warnings or errors.
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
      ++summary.sanitizer_reports;
    }
    const bool warning = line.find(" WARN ") != std::string::npos;
    // "ERROR " needs no leading space, so it also matches at the start of a line. A line matching
    // both markers counts only as a warning.
    const bool error = line.find("ERROR ") != std::string::npos;
    if (!warning && !error) continue;
    (warning ? summary.warnings : summary.errors) += 1;
    const auto level = line.find(warning ? " WARN " : "ERROR ");
    // The quote skips the text before the level word, and for WARN also the space before it.
    // Counting goes on after the quote limit is reached.
    if (summary.quoted.size() < quote_at_most) summary.quoted.push_back(line.substr(level + (warning ? 1 : 0)));
  }
  return summary;
}

std::string LogSummary::counts() const { return fmt::format("{} warnings, {} errors", warnings, errors); }

void note_log(Report& report, const std::string& name, const std::string& log) {
  const auto summary = summarize_log(log);
  report.note(name, summary.counts());
  for (const auto& line : summary.quoted) report.note("  " + name + " says", line);
  report.add(name + ": sanitizer reports", std::to_string(summary.sanitizer_reports), "= 0",
             summary.sanitizer_reports == 0);
}

bool answers_ping(e2e::ServiceEnv& env, int wait_seconds) {
  // Only an empty reply passes; no reply at all, or any other text, gives false.
  return env.call(std::string(kPingTopic), "", wait_seconds) == std::optional<std::string>("");
}

Supervisor::Supervisor(e2e::ServiceEnv& env, std::chrono::milliseconds restart_delay)
    : env_(env), restart_delay_(restart_delay), thread_([this] { loop(); }) {}

// stop tolerates a second call, because a joined thread is no longer joinable.
Supervisor::~Supervisor() { stop(); }

void Supervisor::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  changed_.notify_all();
}

std::optional<int> Supervisor::running_pid() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<int> Supervisor::wait_for_start_other_than(std::optional<int> pid,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return running_.has_value() && running_ != pid; });
  // Covers a time-out while the same service still runs; otherwise running_ is returned, which may
  // be empty.
  if (running_ == pid) return std::nullopt;
  return running_;
}

bool Supervisor::wait_for_exits(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts only exits recorded by loop; the exit caused by stop() goes to final_status_ instead.
  return changed_.wait_for(lock, limit, [&] { return exits_.size() >= count; });
}

bool Supervisor::wait_for_no_service(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !running_.has_value(); });
}

std::vector<Supervisor::Exit> Supervisor::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::size_t Supervisor::starts() const {
  std::lock_guard lock(mutex_);
  return processes_.size();
}

std::vector<std::string> Supervisor::logs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> logs;
  for (const auto& process : processes_) logs.push_back(process->output());
  return logs;
}

std::optional<int> Supervisor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined outside the lock, because loop needs mutex_ to see stopping_ and finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // Empty unless stop ended a running service, for example when the last exit was clean or the
  // loop was in its restart delay.
  return final_status_;
}

void Supervisor::loop() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // Blocks while held, but a stop wakes it even then.
      changed_.wait(lock, [this] { return stopping_ || !held_; });
      if (stopping_) return;
    }
    auto process = env_.start();
    // The reference stays valid after the move, since the unique_ptr keeps the Process at the same
    // address.
    test_support::Process& service = *process;
    {
      std::lock_guard lock(mutex_);
      running_ = service.pid();
      processes_.push_back(std::move(process));
    }
    changed_.notify_all();
    std::optional<int> status;
    bool stopped = false;
    while (!status) {
      status = service.wait_for_exit(50ms);
      if (status) break;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        stopped = true;
        // Runs while holding the lock, for up to ten seconds. If it yields no status, the loop
        // polls and tries again.
        status = service.stop(10s);
      }
    }
    {
      std::lock_guard lock(mutex_);
      running_.reset();
      if (stopped) {
        final_status_ = status;
      } else {
        exits_.push_back({service.pid(), *status, std::chrono::steady_clock::now()});
      }
    }
    changed_.notify_all();
    // Exit status 0 ends supervision, as Restart=on-failure does.
    if (stopped || *status == 0) return;
    std::unique_lock lock(mutex_);
    // Only a stop cuts the delay short. After it, a held supervisor waits at the top of the loop.
    if (changed_.wait_for(lock, restart_delay_, [this] { return stopping_; })) return;
  }
}

}  // namespace drill

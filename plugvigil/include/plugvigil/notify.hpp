#pragma once
// What the service tells its supervisor about its state, through libsystemd's
// sd_notify. Only when the supervisor asks for it by setting NOTIFY_SOCKET (a unit with
// Type=notify); otherwise every call here does nothing and no thread is started.
//
//   READY=1     once, when the adapter's loop starts serving: the startup event is
//               published and every client subscribed. Never after STOPPING=1, and
//               never when start-up fails.
//   STATUS=     the buses served and the number of attached USB devices ("Serving mqtt,
//               ombu; 2 USB devices attached"), sent with READY=1 and again when that
//               number changes; while the watchdog is withheld, a line saying so.
//   STOPPING=1  once, when shutdown begins: a termination signal or the end of the
//               loop, whichever comes first.
//   WATCHDOG=1  only when the unit sets WatchdogSec= (WATCHDOG_USEC, WATCHDOG_PID):
//               every half of that interval from READY=1 until STOPPING=1, as long as
//               the loop is not stuck. Stuck means that a piece of the loop's work (an
//               item being handled, a publish not yet settled; corvane/loop_progress.hpp)
//               has been pending for half the interval or longer. An idle loop keeps
//               the pings going; a handler that hangs or a broker that never
//               acknowledges stops them, so systemd restarts the service. Pings resume
//               when the work gets done.
//
// Sharing: every member may be called from any thread. The pings come from a thread of
// the notifier's own, which never touches the loop: it only reads the loop's progress.

#include "corvane/loop_progress.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plugvigil::notify {

class Notifier {
 public:
  // One message to the supervisor, its fields separated by newlines.
  using Send = std::function<void(const std::string&)>;

  // Reads NOTIFY_SOCKET and the watchdog's settings (sd_watchdog_enabled) once.
  // `buses` are the protocols served, as the status lists them.
  [[nodiscard]] static std::shared_ptr<Notifier> from_environment(std::vector<std::string> buses);
  // A notifier that sends through `send` (none: a notifier that does nothing) and pings
  // every `watchdog_interval` (none: no watchdog).
  [[nodiscard]] static std::shared_ptr<Notifier> create(Send send,
                                                        std::optional<std::chrono::microseconds> watchdog_interval,
                                                        std::vector<std::string> buses);

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Stops and joins the watchdog thread; sends nothing more.
  ~Notifier();

  // Where the adapter reports its progress (ObjAdapter::report_progress_to); its
  // stages drive READY=1 and STOPPING=1.
  [[nodiscard]] std::shared_ptr<corvane::LoopProgress> progress() const { return progress_; }
  // The number of attached devices is now `count` (the monitor's AttachedCountObserver).
  void devices_attached(std::size_t count);
  // Shutdown begins. Idempotent; also what the loop's end does.
  void stopping();

 private:
  enum class State : std::uint8_t { Starting, Ready, Stopping };

  Notifier(Send send, std::optional<std::chrono::microseconds> watchdog_interval, std::vector<std::string> buses);
  void observe(corvane::LoopProgress::Stage stage);
  void ready();
  void watch();
  // Sends one ping, or reports the change of the loop's health. Under the lock.
  void check_loop_locked();
  [[nodiscard]] std::string status_locked() const;
  void send_locked(const std::string& message) const;
  void end_watch();

  Send send_;
  std::optional<std::chrono::microseconds> watchdog_interval_;
  std::vector<std::string> buses_;
  std::shared_ptr<corvane::LoopProgress> progress_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  State state_ = State::Starting;
  bool closing_ = false;
  bool withheld_ = false;
  std::size_t devices_ = 0;
  std::thread watchdog_;
};

}  // namespace plugvigil::notify

/*
 * Reports the service's state to systemd through sd_notify: readiness when the adapter's loop
 * starts serving, a status line naming the buses and the attached-device count, and stopping on
 * shutdown. When systemd sets a watchdog, a thread pings it every half interval, but only while
 * the adapter's loop has had work pending for less than that interval, so a stuck loop stops the
 * pings. All state sits behind one mutex, and the watch thread waits on a condition variable that
 * stopping and destruction use to end it. Without a notify socket the notifier has no sender and
 * stays silent.
 */
#include "plugvigil/notify.hpp"

#include "common/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <systemd/sd-daemon.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace plugvigil::notify {
namespace {

constexpr std::string_view kTarget = "plugvigil::notify";

using Stage = corvane::LoopProgress::Stage;

long long whole_milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

void send_to_systemd(const std::string& message) {
  // 0 would mean no socket, which from_environment has ruled out.
  if (const int sent = sd_notify(0, message.c_str()); sent < 0) {
    logging::warn(kTarget, "Could not notify systemd: {}", std::strerror(-sent));
  }
}

}  // namespace

std::shared_ptr<Notifier> Notifier::from_environment(std::vector<std::string> buses) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return create({}, std::nullopt, std::move(buses));
  std::optional<std::chrono::microseconds> interval;
  std::uint64_t watchdog_usec = 0;
  // Pings go out at half of systemd's interval; a WATCHDOG_USEC of 20000000 gives a ping every
  // 10000 ms. The lower bound keeps the halved value above zero.
  if (sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec >= 2) {
    interval = std::chrono::microseconds(watchdog_usec / 2);
    logging::info(kTarget, "Notifying systemd of readiness, a watchdog ping every {} ms",
                  whole_milliseconds(*interval));
  } else {
    logging::info(kTarget, "Notifying systemd of readiness, no watchdog");
  }
  return create(send_to_systemd, interval, std::move(buses));
}

std::shared_ptr<Notifier> Notifier::create(Send send, std::optional<std::chrono::microseconds> watchdog_interval,
                                           std::vector<std::string> buses) {
  std::shared_ptr<Notifier> notifier(new Notifier(std::move(send), watchdog_interval, std::move(buses)));
  // The progress callback holds only a weak pointer, so the LoopProgress the notifier owns never
  // keeps it alive, and stages reported after its destruction are dropped.
  notifier->progress_ =
      std::make_shared<corvane::LoopProgress>([weak = std::weak_ptr<Notifier>(notifier)](Stage stage) {
        if (auto alive = weak.lock()) alive->observe(stage);
      });
  return notifier;
}

Notifier::Notifier(Send send, std::optional<std::chrono::microseconds> watchdog_interval,
                   std::vector<std::string> buses)
    : send_(std::move(send)), watchdog_interval_(watchdog_interval), buses_(std::move(buses)) {}

Notifier::~Notifier() { end_watch(); }

void Notifier::devices_attached(std::size_t count) {
  std::lock_guard lock(mutex_);
  // A repeated count sends nothing. A new count is always recorded, but it is only sent while
  // ready and not withheld, so it never overwrites a stuck or shutting-down status.
  if (devices_ == count) return;
  devices_ = count;
  if (state_ == State::Ready && !withheld_) send_locked("STATUS=" + status_locked());
}

void Notifier::stopping() {
  {
    std::lock_guard lock(mutex_);
    // Reached from both the signal thread and the Ended stage, so a second call returns here.
    if (!send_ || state_ == State::Stopping) return;
    state_ = State::Stopping;
    send_locked("STOPPING=1\nSTATUS=" + status_locked());
  }
  // Called outside the lock, because end_watch takes the mutex itself and joins a thread that
  // needs the mutex to wake.
  end_watch();
}

void Notifier::observe(Stage stage) {
  if (stage == Stage::Serving) ready();
  if (stage == Stage::Ended) stopping();
}

void Notifier::ready() {
  std::lock_guard lock(mutex_);
  // Only the first Serving after start-up counts, and never one that comes after stopping.
  if (!send_ || state_ != State::Starting) return;
  state_ = State::Ready;
  send_locked("READY=1\nSTATUS=" + status_locked());
  if (!watchdog_interval_) return;
  try {
    // Started under the lock, so the thread's first lock waits until ready returns.
    watchdog_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    logging::error(kTarget, "No watchdog pings: their thread could not start: {}", e.what());
  }
}

void Notifier::watch() {
  std::unique_lock lock(mutex_);
  // wait_for returns false only when the interval passes with the predicate still false. Closing
  // or leaving Ready ends the loop.
  while (!wake_.wait_for(lock, *watchdog_interval_, [this] { return closing_ || state_ != State::Ready; })) {
    check_loop_locked();
  }
}

void Notifier::check_loop_locked() {
  const auto pending = progress_->pending_for();
  // With a 10 s interval, 3 s of pending work still pings, while 12 s withholds the pings.
  if (pending < *watchdog_interval_) {
    if (withheld_) {
      withheld_ = false;
      logging::info(kTarget, "The adapter's loop moves again: watchdog pings resume");
      send_locked("STATUS=" + status_locked());
    }
    send_locked("WATCHDOG=1");
    return;
  }
  // A loop that stays stuck logs and updates the status once, then sends nothing at each later
  // tick.
  if (withheld_) return;
  withheld_ = true;
  logging::warn(kTarget, "The adapter's loop has had work pending for {} ms: watchdog pings withheld",
                whole_milliseconds(pending));
  send_locked("STATUS=" + status_locked());
}

std::string Notifier::status_locked() const {
  if (state_ == State::Stopping) return "Shutting down";
  if (withheld_) return "Stuck: work pending in the loop, watchdog pings withheld";
  // With buses {"a", "b"} and one device this gives "Serving a, b; 1 USB device attached", and any
  // other count takes "devices".
  return fmt::format("Serving {}; {} USB device{} attached", fmt::join(buses_, ", "), devices_,
                     devices_ == 1 ? "" : "s");
}

void Notifier::send_locked(const std::string& message) const {
  if (send_) send_(message);
}

void Notifier::end_watch() {
  std::thread watch;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // The thread is moved out under the lock, so a second call, such as from the destructor after
    // stopping, finds nothing left to join.
    watch = std::move(watchdog_);
  }
  wake_.notify_all();
  if (watch.joinable()) watch.join();
}

}  // namespace plugvigil::notify

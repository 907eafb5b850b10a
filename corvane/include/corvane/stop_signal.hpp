#pragma once
// A request to stop, raised once from any thread and noticed by the adapter's task at
// any moment: while it serves, and while start-up waits on a broker that does not
// answer. Copies share one state; raising it again changes nothing.
//
// Unlike a command on the command queue, a stop request does not wait behind the
// commands queued before it, and seeing it takes nothing from anybody: whoever waits
// for it after it was raised sees it at once.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/queue.hpp"

namespace corvane {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  StopSignal() : state_(std::make_shared<State>()) {}

  // Raises the stop (the first call's time is kept) and wakes every waiter. Never
  // waits. Any thread.
  void request() const {
    std::map<std::uint64_t, QueueSender<Raised>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->raised) return;
      state_->raised = true;
      state_->at = Clock::now();
      waiters.swap(state_->waiters);
    }
    for (auto& [id, waiter] : waiters) (void)waiter.try_send(Raised{});
  }
  [[nodiscard]] bool requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->raised;
  }
  // When the stop was first requested; nothing before that.
  [[nodiscard]] std::optional<Clock::time_point> requested_at() const {
    std::lock_guard lock(state_->mutex);
    return state_->raised ? std::optional(state_->at) : std::nullopt;
  }

  // Completes once the stop has been requested (at once when it has been). Any number
  // of tasks may wait; a wait that is cancelled (operation_aborted) changes nothing for
  // the others. On the runtime only.
  asio::awaitable<void> wait() const {
    auto [wake_tx, wake_rx] = make_queue<Raised>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->raised) co_return;
      id = state_->next_id++;
      state_->waiters.emplace(id, std::move(wake_tx));
    }
    const Unregister unregister(state_, id);
    (void)co_await wake_rx.async_receive(asio::use_awaitable);
  }

 private:
  struct Raised {};
  struct State {
    std::mutex mutex;
    bool raised = false;
    Clock::time_point at;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, QueueSender<Raised>> waiters;
  };
  // A wait that ends, however it ends, leaves the list of waiters.
  struct Unregister {
    Unregister(std::shared_ptr<State> owner, std::uint64_t waiter) : state(std::move(owner)), id(waiter) {}
    Unregister(const Unregister&) = delete;
    Unregister& operator=(const Unregister&) = delete;
    ~Unregister() {
      std::lock_guard lock(state->mutex);
      state->waiters.erase(id);
    }
    std::shared_ptr<State> state;
    std::uint64_t id;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane

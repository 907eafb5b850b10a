#pragma once
// A fixed number of permits between coroutines and any thread: acquire waits (on the
// runtime, never blocking a thread) until one is free, release gives one back from
// anywhere, even from a completion handler on another thread. Copies share the permits.
// An acquire that is cancelled took nothing.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <tuple>

#include "corvane/queue.hpp"

namespace corvane {

class Permits {
 public:
  explicit Permits(std::size_t count) : count_(count) {
    std::tie(free_tx_, free_rx_) = make_queue<Permit>();
    for (std::size_t i = 0; i < count_; ++i) release();
  }

  // Holding a sender ourselves, the queue never closes under a waiting acquire.
  asio::awaitable<void> acquire() const { (void)co_await free_rx_.async_receive(asio::use_awaitable); }
  // Takes a permit if one is free right now; never waits.
  [[nodiscard]] bool try_acquire() const {
    auto taken = free_rx_.try_receive();
    return taken && taken->has_value();
  }
  void release() const { (void)free_tx_.try_send(Permit{}); }
  // Waits until every permit is free, then frees them again: what was acquired before
  // has all been released.
  asio::awaitable<void> drain() const {
    for (std::size_t i = 0; i < count_; ++i) co_await acquire();
    for (std::size_t i = 0; i < count_; ++i) release();
  }

 private:
  struct Permit {};
  std::size_t count_;
  QueueSender<Permit> free_tx_;
  QueueReceiver<Permit> free_rx_;
};

}  // namespace corvane

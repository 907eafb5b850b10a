#pragma once
// A small runtime for client tests: coroutines run on a thread pool, each awaited by the
// test with a bound, and a bounded receive that loses nothing.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corvane/client.hpp"
#include "corvane/wait_any.hpp"

namespace client_test {

using namespace std::chrono_literals;

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2) : pool_(threads) {}
  // Work still pending (a receive nobody awaits any more) is abandoned.
  ~Runtime() {
    pool_.stop();
    pool_.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return pool_.get_executor(); }

  // Runs `operation` on the pool and waits for its result; fails the test (and throws)
  // when it takes longer than `bound`.
  template <typename T>
  T run(asio::awaitable<T> operation, std::chrono::milliseconds bound = 30s) {
    auto future = asio::co_spawn(pool_, std::move(operation), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "an operation did not complete in time";
      throw std::runtime_error("timed out");
    }
    return future.get();
  }

 private:
  asio::thread_pool pool_;
};

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

template <typename T>
asio::awaitable<std::optional<T>> nothing_after(std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

// The operation's result, or nothing once `timeout` passed first. A result that came in
// the same instant as the time-out is kept.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::milliseconds timeout) {
  std::vector<asio::awaitable<std::optional<T>>> operations;
  operations.push_back(as_optional(std::move(operation)));
  operations.push_back(nothing_after<T>(timeout));
  auto completed = co_await corvane::wait_any(std::move(operations));
  for (auto& done : completed) {
    if (done.index == 0) co_return std::move(done.value);
  }
  co_return std::nullopt;
}

// The next message of `client`, or nothing after `timeout`.
inline asio::awaitable<std::optional<corvane::Result<corvane::Message>>> receive_within(
    corvane::Client& client, std::chrono::milliseconds timeout = 5s) {
  return within(client.receive(), timeout);
}

}  // namespace client_test

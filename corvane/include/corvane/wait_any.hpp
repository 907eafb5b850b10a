#pragma once
// Waiting on many sources at once without losing what they deliver.
//
// `co_await (a || b)` keeps only the winner's result: an operation that completed in the
// same instant as the winner has already taken its item, and the item is dropped with its
// result. wait_any runs every operation at once, and when the first completes cancels
// the others and waits for each to settle; it returns every operation that completed
// with a value, in index order. Handle them all, in that order, in the same pass.
//
// An operation counts as not completed when it ends with an exception that says it was
// cancelled (asio's operation_aborted, which a cancelled awaitable throws). For this to
// lose nothing, an operation must take its item only when it completes and must not
// suspend again after taking it; the receives of corvane::Client and of QueueReceiver
// are such operations. Any other exception is rethrown once every operation settled.
//
// Cancelling wait_any itself cancels every operation; it still waits for them and
// returns what completed, so abandoning it loses nothing either.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "corvane/queue.hpp"

namespace corvane {

template <typename T>
struct Completed {
  std::size_t index;  // position of the operation in the list given to wait_any
  T value;
};

namespace detail {

template <typename T>
struct Settled {
  std::size_t index;
  std::exception_ptr error;
  std::unique_ptr<T> value;  // set when the operation completed
};

inline bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Boxed, so that a value type without a default constructor can travel through
// co_spawn's completion (which makes a default one for an exception).
template <typename T>
asio::awaitable<std::unique_ptr<T>> boxed(asio::awaitable<T> operation) {
  T value = co_await std::move(operation);
  co_return std::make_unique<T>(std::move(value));
}

// Runs on one strand, with the operations it spawns, so that their cancellation slots
// are only ever touched from that strand.
template <typename T>
asio::awaitable<std::vector<Completed<T>>> wait_any_on_strand(std::vector<asio::awaitable<T>> operations) {
  // Our own caller giving up must not end this frame while operations still run.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto strand = co_await asio::this_coro::executor;
  const auto [results, settled] = make_queue<Settled<T>>();
  std::vector<asio::cancellation_signal> signals(operations.size());
  std::vector<bool> running(operations.size(), true);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto report = [sender = results, i](std::exception_ptr error, std::unique_ptr<T> value) {
      sender.try_send({i, std::move(error), std::move(value)});
    };
    asio::co_spawn(strand, boxed(std::move(operations[i])),
                   asio::bind_cancellation_slot(signals[i].slot(), std::move(report)));
  }
  const auto cancel_running = [&] {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (running[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  };

  std::vector<Completed<T>> completed;
  std::exception_ptr failure;
  bool cancelled = false;
  for (std::size_t remaining = operations.size(); remaining > 0;) {
    auto [ec, next] = co_await settled.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {  // our caller gave up: stop them all, still collect them
      cancel_running();
      cancelled = true;
      continue;
    }
    --remaining;
    running[next->index] = false;
    if (next->value) {
      completed.push_back({next->index, std::move(*next->value)});
    } else if (next->error && !is_cancellation(next->error) && !failure) {
      failure = next->error;
    }
    if (!cancelled) {
      cancel_running();
      cancelled = true;
    }
  }
  if (failure) std::rethrow_exception(failure);
  std::sort(completed.begin(), completed.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  co_return completed;
}

}  // namespace detail

// Completes once the first of `operations` completes and every other one has settled;
// yields each operation that completed with a value, by index. With no operations it
// yields nothing at once. Call it from a coroutine of the runtime, any thread.
template <typename T>
asio::awaitable<std::vector<Completed<T>>> wait_any(std::vector<asio::awaitable<T>> operations) {
  if (operations.empty()) co_return std::vector<Completed<T>>{};
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::wait_any_on_strand(std::move(operations)), asio::use_awaitable);
}

}  // namespace corvane

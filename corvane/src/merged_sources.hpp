#pragma once
// Several asynchronous sources read as one stream. Each source gets a task of its own
// that reads it and queues what it yields, tagged with the source's index, in one queue
// that the reader takes from in arrival order. Racing the sources in every pass instead
// (wait_any) costs a task per source and a cancellation for every loser per item, which
// a loop serving thousands of requests a second cannot afford.
//
// Read-ahead is bounded: a source's task holds at most kReadAhead of its items in the
// queue, so a reader that falls behind leaves the rest in the source itself (and a
// bounded source, such as an MQTT client's stream, applies its own limit).
//
// Sharing: add, next and stop are called from one task at a time. The sources' tasks
// run on a strand of their own; a source must take its item only when it completes (a
// cancelled read takes nothing), like the receives of corvane::Client and QueueReceiver.
// stop must be awaited before the sources go.
//
// A read that throws (rather than yielding a value) ends its source: the source's
// `failed` turns the exception into that source's last item, so the reader learns of it
// instead of waiting on a source that went silent.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/queue.hpp"
#include "permits.hpp"

namespace corvane {

template <typename T>
class MergedSources {
 public:
  // Items a source's task may hold in the queue ahead of the reader.
  static constexpr std::size_t kReadAhead = 32;

  struct Item {
    std::size_t source;  // the index add gave
    T value;
  };
  // One read of a source.
  using Read = std::function<asio::awaitable<T>()>;
  // True for the last item a source gives (its task ends after queueing it).
  using IsLast = std::function<bool(const T&)>;
  // The last item of a source whose read threw this.
  using Failed = std::function<T(std::exception_ptr)>;

  explicit MergedSources(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {
    std::tie(items_tx_, items_rx_) = make_queue<Item>();
    std::tie(ended_tx_, ended_rx_) = make_queue<bool>();
  }
  MergedSources(const MergedSources&) = delete;
  MergedSources& operator=(const MergedSources&) = delete;
  ~MergedSources() = default;

  // Starts reading a source; its items carry the returned index (0, 1, ...).
  std::size_t add(Read read, IsLast is_last, Failed failed) {
    const std::size_t index = sources_.size();
    auto& source = sources_.emplace_back();
    asio::co_spawn(strand_, pump(index, std::move(read), std::move(is_last), std::move(failed), source.room, items_tx_),
                   asio::bind_cancellation_slot(
                       source.stop.slot(), [ended = ended_tx_](std::exception_ptr) { (void)ended.try_send(true); }));
    return index;
  }

  // The next item of any source, in the order they were queued. Cancelled, it takes
  // nothing.
  asio::awaitable<Item> next() {
    auto item = co_await items_rx_.async_receive(asio::use_awaitable);  // never closed: we hold a sender
    sources_[item->source].room.release();
    co_return std::move(*item);
  }

  // Ends every source's task and waits until they have ended. Yields the items queued
  // and not taken, in their order; items a task had not read stay in their source.
  asio::awaitable<std::vector<Item>> stop() {
    co_await asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<void> {
          for (auto& source : sources_) source.stop.emit(asio::cancellation_type::terminal);
          co_return;
        },
        asio::use_awaitable);
    for (std::size_t i = 0; i < sources_.size(); ++i) (void)co_await ended_rx_.async_receive(asio::use_awaitable);
    sources_.clear();
    std::vector<Item> left;
    for (auto item = items_rx_.try_receive(); item && *item; item = items_rx_.try_receive()) {
      left.push_back(std::move(**item));
    }
    co_return left;
  }

 private:
  struct Source {
    Permits room{kReadAhead};
    asio::cancellation_signal stop;
  };

  // Nothing may suspend between a read completing and its item going into the queue,
  // so stopping never loses an item taken from a source.
  static asio::awaitable<void> pump(std::size_t index, Read read, IsLast is_last, Failed failed, Permits room,
                                    QueueSender<Item> items) {
    for (;;) {
      co_await room.acquire();
      std::optional<T> value;
      std::exception_ptr thrown;
      try {
        value.emplace(co_await read());
      } catch (...) {
        thrown = std::current_exception();
      }
      if (thrown) {
        // A read cancelled by stop ends quietly; anything else is the source's end.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) (void)items.try_send(Item{index, failed(thrown)});
        co_return;
      }
      const bool last = is_last(*value);
      (void)items.try_send(Item{index, std::move(*value)});
      if (last) co_return;
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::deque<Source> sources_;  // a deque: a source's signal must not move once its task holds the slot
  QueueSender<Item> items_tx_;
  QueueReceiver<Item> items_rx_;
  QueueSender<bool> ended_tx_;
  QueueReceiver<bool> ended_rx_;
};

}  // namespace corvane

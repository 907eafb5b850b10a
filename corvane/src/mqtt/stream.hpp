#pragma once
// The MQTT client's stream of raw inbound items: the unbounded queue with a count of
// the items waiting, so that the library's callbacks can refuse a message once
// `capacity` items wait. The end of a connection is never refused: a reader that finds
// only messages would otherwise wait forever on a dead connection.

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "corvane/client.hpp"
#include "corvane/mqtt/mapping.hpp"
#include "corvane/queue.hpp"

namespace corvane::mqtt {

using RawItem = std::variant<MqttMessage, EndMarker>;

enum class Pushed : std::uint8_t { Queued, Full, Closed };

class RawSender {
 public:
  RawSender(QueueSender<RawItem> queue, std::shared_ptr<std::atomic<std::size_t>> waiting, std::size_t capacity)
      : queue_(std::move(queue)), waiting_(std::move(waiting)), capacity_(capacity) {}

  // Never waits; callable from any thread. A message meeting `capacity` waiting items
  // is Full and dropped; an end marker always goes in. Closed when no reader is left.
  Pushed push(RawItem item) const {
    const bool is_end = std::holds_alternative<EndMarker>(item);
    if (waiting_->fetch_add(1, std::memory_order_acq_rel) >= capacity_ && !is_end) {
      waiting_->fetch_sub(1, std::memory_order_acq_rel);
      return Pushed::Full;
    }
    if (!queue_.try_send(std::move(item))) {
      waiting_->fetch_sub(1, std::memory_order_acq_rel);
      return Pushed::Closed;
    }
    return Pushed::Queued;
  }

 private:
  QueueSender<RawItem> queue_;
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
  std::size_t capacity_;
};

// Copies share the stream; each item reaches one of them.
class RawReceiver {
 public:
  RawReceiver() = default;
  RawReceiver(QueueReceiver<RawItem> queue, std::shared_ptr<std::atomic<std::size_t>> waiting)
      : queue_(std::move(queue)), waiting_(std::move(waiting)) {}

  // The next item, or nothing once the stream is closed and empty. Cancelled, it
  // takes nothing (operation_aborted).
  asio::awaitable<std::optional<RawItem>> receive() const {
    auto item = co_await queue_.async_receive(asio::use_awaitable);
    if (item) waiting_->fetch_sub(1, std::memory_order_acq_rel);
    co_return item;
  }

  // An item if one waits; nothing if none does; QueueClosed if none will come.
  [[nodiscard]] std::expected<std::optional<RawItem>, QueueClosed> try_receive() const {
    auto item = queue_.try_receive();
    if (item && *item) waiting_->fetch_sub(1, std::memory_order_acq_rel);
    return item;
  }

 private:
  QueueReceiver<RawItem> queue_;
  std::shared_ptr<std::atomic<std::size_t>> waiting_;
};

[[nodiscard]] inline std::pair<RawSender, RawReceiver> make_raw_stream(std::size_t capacity) {
  auto [sender, receiver] = make_queue<RawItem>();
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  return {RawSender(std::move(sender), waiting, capacity), RawReceiver(std::move(receiver), waiting)};
}

}  // namespace corvane::mqtt

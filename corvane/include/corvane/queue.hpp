#pragma once
// An unbounded in-process queue between threads and coroutines: a mutex, a deque and
// the receivers that wait on it. Any number of senders and receivers, each a copyable
// handle; every item reaches exactly one receiver, in the order it was sent.
//
// Unbounded: try_send never waits and never fails for lack of room. It fails only when
// every receiver is gone (the item is then dropped). The queue closes for receivers when
// every sender is gone; items already queued are still delivered first.
//
// Losing nothing on cancellation: an asynchronous receive takes its item only at the
// moment it completes, and binds it to its completion. Cancelled before that, it takes
// nothing and ends with operation_aborted. An operation that completed is never undone,
// so whoever races receives must keep every completed result (see corvane/wait_any.hpp).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace corvane {

// try_receive on a queue that is closed (every sender gone) and empty.
struct QueueClosed {
  friend bool operator==(QueueClosed, QueueClosed) = default;
};

namespace detail {

template <typename T>
class QueueCore : public std::enable_shared_from_this<QueueCore<T>> {
 public:
  // Receives an item, nothing when closed, or operation_aborted when cancelled.
  using Completion = std::move_only_function<void(std::error_code, std::optional<T>)>;

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void remove_receiver() {
    std::lock_guard lock(mutex_);
    --receivers_;
  }

  // The last sender gone closes the queue: waiting receivers learn it at once.
  void remove_sender() {
    std::deque<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ > 0) return;
      waiters.swap(waiters_);
    }
    blocked_.notify_all();
    for (auto& waiter : waiters) waiter.complete({}, std::nullopt);
  }

  // The number of items waiting right after this one went in, or nothing when dropped.
  // `first`: ahead of every item already waiting.
  std::optional<std::size_t> push(T item, bool first = false) {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      if (receivers_ == 0) return std::nullopt;
      if (first) {
        items_.push_front(std::move(item));
      } else {
        items_.push_back(std::move(item));
      }
      const std::size_t waiting = items_.size();
      lock.unlock();
      blocked_.notify_one();
      return waiting;
    }
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    waiter.complete({}, std::move(item));
    return 0;
  }

  std::expected<std::optional<T>, QueueClosed> try_pop() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return take_front();
    if (senders_ == 0) return std::unexpected(QueueClosed{});
    return std::nullopt;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    blocked_.wait(lock, [this] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    return take_front();
  }

  template <typename Handler>
  void start_receive(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto completion = post_to_handler_executor(std::move(handler));
    std::unique_lock lock(mutex_);
    if (!items_.empty() || senders_ == 0) {
      auto item = items_.empty() ? std::nullopt : std::optional<T>(take_front());
      lock.unlock();
      completion({}, std::move(item));
      return;
    }
    const auto id = next_waiter_id_++;
    // Installed under the lock, before the waiter is visible to senders, so that the
    // slot is never touched from a sender's thread.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(this->weak_from_this(), id);
    waiters_.push_back({id, std::move(completion)});
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Completion complete;
  };

  // Cancelling takes the waiter out if no item has reached it yet; otherwise the item
  // is already on its way to the handler and the cancellation comes too late.
  struct CancelWaiter {
    std::weak_ptr<QueueCore> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const {
      if (auto alive = core.lock()) alive->cancel(id);
    }
  };

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id != id) continue;
      auto waiter = std::move(*it);
      waiters_.erase(it);
      lock.unlock();
      waiter.complete(asio::error::operation_aborted, std::nullopt);
      return;
    }
  }

  T take_front() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // The completion never runs the handler inline: it posts it to the handler's own
  // executor, keeping that executor busy until then, so a sender's thread never
  // resumes a coroutine.
  template <typename Handler>
  static Completion post_to_handler_executor(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work = std::move(work)](std::error_code ec, std::optional<T> item) mutable {
      asio::post(work, [handler = std::move(handler), ec, item = std::move(item)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, std::move(item));
      });
    };
  }

  std::mutex mutex_;
  std::condition_variable blocked_;  // threads in pop_blocking
  std::deque<T> items_;
  std::deque<Waiter> waiters_;  // only while items_ is empty
  std::uint64_t next_waiter_id_ = 0;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

// A counted handle: copies count, the last one gone runs `release`. A default-made or
// moved-from handle is empty and may only be assigned to.
template <typename T, void (QueueCore<T>::*Add)(), void (QueueCore<T>::*Release)()>
class QueueHandle {
 public:
  QueueHandle() = default;
  explicit QueueHandle(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) { ((*core_).*Add)(); }
  QueueHandle(const QueueHandle& other) : core_(other.core_) {
    if (core_) ((*core_).*Add)();
  }
  QueueHandle(QueueHandle&& other) noexcept = default;
  QueueHandle& operator=(QueueHandle other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~QueueHandle() {
    if (core_) ((*core_).*Release)();
  }

 protected:
  std::shared_ptr<QueueCore<T>> core_;
};

}  // namespace detail

template <typename T>
class QueueSender
    : private detail::QueueHandle<T, &detail::QueueCore<T>::add_sender, &detail::QueueCore<T>::remove_sender> {
  using Handle = detail::QueueHandle<T, &detail::QueueCore<T>::add_sender, &detail::QueueCore<T>::remove_sender>;

 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : Handle(std::move(core)) {}

  // Never waits. False when every receiver is gone: the item is dropped.
  // Callable from any thread, including threads outside the runtime.
  bool try_send(T item) const { return try_send_counted(std::move(item)).has_value(); }
  // As try_send, telling how many items wait in the queue right after this one went in
  // (0 when a waiting receive took it at once); nothing when the item was dropped.
  // One count per send, taken with the send: a queue fed by one sender passes a given
  // size upwards exactly when a send answers that size.
  [[nodiscard]] std::optional<std::size_t> try_send_counted(T item) const { return this->core_->push(std::move(item)); }
  // As try_send, ahead of every item already waiting (which keep their order).
  bool try_send_first(T item) const { return this->core_->push(std::move(item), true).has_value(); }
};

template <typename T>
class QueueReceiver
    : private detail::QueueHandle<T, &detail::QueueCore<T>::add_receiver, &detail::QueueCore<T>::remove_receiver> {
  using Handle = detail::QueueHandle<T, &detail::QueueCore<T>::add_receiver, &detail::QueueCore<T>::remove_receiver>;

 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : Handle(std::move(core)) {}

  // Completes with the next item, or with nothing once the queue is closed and empty;
  // with operation_aborted (and no item taken) when cancelled first. Signature
  // void(std::error_code, std::optional<T>); the handler runs on its own executor.
  // Any number of receives may wait at once, from any threads.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
        [core = this->core_](auto handler) { core->start_receive(std::move(handler)); }, token);
  }

  // How many items wait in the queue at this moment (an item handed straight to a
  // waiting receive never counts). From any thread.
  [[nodiscard]] std::size_t backlog() const { return this->core_->size(); }

  // The next item if one is queued, nothing if none is, QueueClosed if none will come.
  [[nodiscard]] std::expected<std::optional<T>, QueueClosed> try_receive() const { return this->core_->try_pop(); }

  // Blocks the calling thread until an item comes (nothing once closed and empty).
  // For threads outside the runtime only.
  [[nodiscard]] std::optional<T> receive_blocking() const { return this->core_->pop_blocking(); }
};

template <typename T>
[[nodiscard]] std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace corvane

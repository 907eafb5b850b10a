#pragma once
// The monitor's channel between plain threads: bounded, any number of senders, one
// receiver. A send waits while the channel is full; a send without waiting never does.
// libusb's hotplug callbacks send without waiting: a callback that waited would hold
// libusb's event handling, which the receiving thread needs for the very device reads
// that would make room (a deadlock). Their items are bounded by the devices that come
// and go. The receiver waits with or without a time limit. The channel closes for the
// receiver once every sender is gone (items and requests still pending are received
// first) and for senders once the receiver is gone.
//
// Besides items, the channel carries requests that hold no data (a whole-system scan):
// they are counted, never copied, and never wait for room, so that a caller holding a
// lock (the service's, on the adapter's task) is never held up by a busy channel. Each
// request is received once, ahead of the items queued: a request asks for something
// now, and what the queued items describe is in it anyway.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace plugvigil::monitor {

template <typename T>
class DeviceChannel {
  struct State {
    explicit State(std::size_t capacity_) : capacity(capacity_) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t requests = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Waits while the channel is full. False (the item dropped) once the receiver is
    // gone or this sender was reset.
    bool send(T item) {
      if (!state_) return false;
      std::unique_lock lock(state_->mutex);
      state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      state_->not_empty.notify_one();
      return true;
    }

    // Queues at once, past the bound if the channel is full. False (the item dropped)
    // once the receiver is gone or this sender was reset.
    bool send_without_waiting(T item) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      state_->not_empty.notify_one();
      return true;
    }

    // Counts one request without waiting. False (nothing counted) once the receiver is
    // gone or this sender was reset.
    bool request() {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      ++state_->requests;
      state_->not_empty.notify_one();
      return true;
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->not_empty.notify_all();
      }
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  enum class Status : std::uint8_t { Item, Request, TimedOut, Closed };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
      state_->not_full.notify_all();
    }

    // A pending request (Request, no item), else the next item; TimedOut once `limit`
    // passed with neither (no limit: waits until one comes or the channel closes);
    // Closed when every sender is gone and nothing is left.
    std::pair<Status, std::optional<T>> receive(std::optional<std::chrono::nanoseconds> limit) {
      std::unique_lock lock(state_->mutex);
      auto ready = [&] { return state_->requests > 0 || !state_->items.empty() || state_->senders == 0; };
      if (limit) {
        if (!state_->not_empty.wait_until(lock, deadline_after(*limit), ready)) return {Status::TimedOut, std::nullopt};
      } else {
        state_->not_empty.wait(lock, ready);
      }
      if (state_->requests > 0) {
        --state_->requests;
        return {Status::Request, std::nullopt};
      }
      if (state_->items.empty()) return {Status::Closed, std::nullopt};
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      state_->not_full.notify_one();
      return {Status::Item, std::move(item)};
    }

   private:
    // now + limit, held at the clock's end: a limit past it (a debounce of 1e11 s) means
    // "a very long time", where the overflowing sum would have meant "long ago".
    static std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
      const auto now = std::chrono::steady_clock::now();
      const auto room = std::chrono::steady_clock::time_point::max() - now;
      return limit >= room ? std::chrono::steady_clock::time_point::max()
                           : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    }

    std::shared_ptr<State> state_;
  };

  // A receiver and its first sender.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace plugvigil::monitor

#pragma once
// The replies that the adapter's loop has handed to the transports and not yet seen
// acknowledged. Waiting for each acknowledgement before reading the next request caps a
// peer at one request per broker round trip; instead the loop starts each reply and goes
// on, and a bounded number of replies is under way at once.
//
// Ordering: every reply's publish starts on the window's own strand, in the order the
// replies were started, and every transport hands a message over before its publish
// first suspends (corvane/client.hpp), so replies go out in the order they were started.
//
// Sharing: start, next_failure and settle are called from one task at a time (the
// loop's); the publishes themselves run on the strand. The clients must outlive every
// publish the window started: await settle before dropping them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstddef>

#include "corvane/client.hpp"
#include "corvane/error.hpp"
#include "corvane/message.hpp"
#include "corvane/obj_adapter.hpp"
#include "corvane/queue.hpp"

namespace corvane {

class ReplyWindow {
 public:
  explicit ReplyWindow(const asio::any_io_executor& executor);

  // Waits while kRepliesInFlight replies are under way, then starts publishing `reply`
  // on `client` and completes; the publish goes on after. Cancelled while waiting, it
  // started nothing.
  asio::awaitable<void> start(Client& client, Message reply);
  // Completes with the error of a reply that failed, one per failure, in the order
  // they failed. Cancelled, it takes nothing (a source for corvane::wait_any).
  asio::awaitable<Error> next_failure();
  // Completes once every reply started so far has settled, failed or not.
  asio::awaitable<void> settle();

 private:
  struct Room {};

  asio::strand<asio::any_io_executor> strand_;
  // One item per reply that may still start: taken by start, given back when its
  // publish settles.
  QueueSender<Room> room_tx_;
  QueueReceiver<Room> room_rx_;
  QueueSender<Error> failures_tx_;
  QueueReceiver<Error> failures_rx_;
};

}  // namespace corvane

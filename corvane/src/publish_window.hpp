#pragma once
// The publishes (replies and the service's own messages) that the adapter's loop has
// handed to the transports and not yet seen acknowledged. Waiting for each
// acknowledgement before going on caps a peer at one request per broker round trip, and
// the service's events at one per round trip; instead the loop starts each publish and
// goes on, and a bounded number of them is under way at once.
//
// Ordering: every publish starts on the window's own strand, in the order they were
// started, and every transport hands a message over before its publish first suspends
// (corvane/client.hpp), so messages go out on each client in the order they were
// started.
//
// Sharing: start, next_failure and settle are called from one task at a time (the
// loop's); the publishes themselves run on the strand. The clients must outlive every
// publish the window started: await settle before dropping them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <memory>

#include "corvane/client.hpp"
#include "corvane/error.hpp"
#include "corvane/loop_progress.hpp"
#include "corvane/message.hpp"
#include "corvane/obj_adapter.hpp"
#include "corvane/queue.hpp"
#include "permits.hpp"
#include "publish_or_drop.hpp"

namespace corvane {

class PublishWindow {
 public:
  // Each publish is a piece of work on `progress` from its start until it settles.
  PublishWindow(const asio::any_io_executor& executor, std::shared_ptr<LoopProgress> progress);

  // Waits while kPublishesInFlight publishes are under way, then starts publishing
  // `message` on `client` (publish_or_drop: a refused message is logged as `sender`'s
  // and dropped) and completes; the publish goes on after. Cancelled while waiting, it
  // started nothing.
  asio::awaitable<void> start(Client& client, Message message, Sender sender);
  // Completes with the error of a publish whose transport failed, one per failure, in
  // the order they failed. Cancelled, it takes nothing.
  asio::awaitable<Error> next_failure();
  // Completes once every publish started so far has settled, failed or not.
  asio::awaitable<void> settle();

 private:
  asio::strand<asio::any_io_executor> strand_;
  // One per publish that may still start: taken by start, given back when its publish
  // settles.
  Permits room_;
  QueueSender<Error> failures_tx_;
  QueueReceiver<Error> failures_rx_;
  std::shared_ptr<LoopProgress> progress_;
};

}  // namespace corvane

#pragma once
// The publishes (replies and the service's own messages) that the adapter's loop has
// handed to the transports and not yet seen acknowledged. Waiting for each
// acknowledgement before going on caps a peer at one request per broker round trip, and
// the service's events at one per round trip; instead the loop starts each publish and
// goes on, and a bounded number of them is under way at once on each client.
//
// The bound per client is the smaller of kPublishesInFlight and what the client says it
// takes without holding publishes back (Client::publish_limit: an MQTT 5 broker's
// Receive Maximum), read when the window is made: a transport that holds the surplus
// back (Paho C does, for about a second) would stall every burst.
//
// Ordering: every publish starts on the window's own strand, in the order they were
// started, and every transport hands a message over before its publish first suspends
// (corvane/client.hpp), so messages go out on each client in the order they were
// started.
//
// Sharing: start, try_start, next_failure and settle are called from one task at a time
// (the loop's); the publishes themselves run on the strand. The clients must outlive
// every publish the window started: await settle before dropping them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
  // A window over these clients (connected: their publish limits are read now). Each
  // publish is a piece of work on `progress` from its start until it settles.
  PublishWindow(const asio::any_io_executor& executor, const ClientList& clients,
                std::shared_ptr<LoopProgress> progress);

  // Starts publishing `message` on `client` if the client has room right now (the
  // message is then moved from) and returns true; false, touching nothing, otherwise.
  // A refused message is logged as `sender`'s and dropped (publish_or_drop).
  bool try_start(Client& client, Message& message, Sender sender);
  // Waits while the client's share of the window is full, then starts publishing
  // `message` on it (publish_or_drop, as above) and completes; the publish goes on
  // after. Cancelled while waiting, it started nothing.
  asio::awaitable<void> start(Client& client, Message message, Sender sender);
  // Completes with the error of a publish whose transport failed, one per failure, in
  // the order they failed. Cancelled, it takes nothing.
  asio::awaitable<Error> next_failure();
  // Completes once every publish started so far has settled, failed or not. Cancelled,
  // it leaves them going.
  asio::awaitable<void> settle();
  // The first publish that failed so far, whether or not next_failure reported it. A
  // publish that threw fails with General and the exception's text.
  [[nodiscard]] std::optional<Error> first_failure() const;
  // Publishes started and not settled yet.
  [[nodiscard]] std::size_t under_way() const { return shared_->under_way.load(); }
  // The share of the window that `client` was given.
  [[nodiscard]] std::size_t share(const Client& client) const;

 private:
  struct Shared {
    std::atomic<std::size_t> under_way{0};
    std::mutex mutex;
    std::optional<Error> first_failure;
  };
  struct Share {
    const Client* client;
    std::size_t size;
    // One per publish that may still start on the client: taken by start, given back
    // when its publish settles.
    Permits room;
  };

  Share& share_of(const Client& client);
  void launch(Client& client, Message message, const Permits& room, Sender sender);

  asio::strand<asio::any_io_executor> strand_;
  std::vector<Share> shares_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  QueueSender<Error> failures_tx_;
  QueueReceiver<Error> failures_rx_;
  std::shared_ptr<LoopProgress> progress_;
};

}  // namespace corvane

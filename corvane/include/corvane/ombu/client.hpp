#pragma once
// The "ombu" transport: a Client over the machine-local bus (ZeroMQ, through the hub's
// pull and pub endpoints). Log target "corvane::ombu::client".
//
// Each client owns a ZeroMQ context and two threads:
//  - the PUSH socket (send time-out 10 ms, linger 1000 ms) is shared under a lock: a
//    publish sends from its own thread when the socket has room and nothing waits
//    ahead of it, and otherwise queues for the publisher thread, which sends what
//    waits one at a time, in queue order, waiting for room;
//  - the subscriber thread owns the SUB socket and the REP socket of the client's
//    command endpoint inproc://corvane/client/<id>; it moves every message that
//    arrives to the inbound queue and applies local commands (subscribe, unsubscribe,
//    quit). A message it cannot read or convert is logged and skipped.
// The inbound queue is unbounded: nothing is dropped however far the application falls
// behind. Each time its backlog rises past 10,000 waiting messages the client logs a
// warning with the count; it warns again only after the backlog came back to 10,000 or
// below.
// Without a hub (none started yet, or one that went away) the PUSH socket keeps up to
// 1000 messages for when one comes; past that a publish drops its message instead of
// failing, so a local bus that nobody serves does not stop the service's other buses.
// Once the PUSH socket has had no hub for 2 s the client warns (target
// "corvane::ombu::client", naming the hub's address), warns again at the first dropped
// message, and says at info level when a hub serves again and how many were dropped.
// Destroying the client stops and joins both threads (the subscriber through its own
// "quit" command) and releases the sockets and the context; queued messages get up to
// the PUSH socket's linger period to leave.
//
// Subscriptions are prefixes of the topic: one trailing "#" is stripped and the rest is
// used literally, so "+" has no wildcard meaning here and "#" alone matches everything.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/client.hpp"

namespace corvane::ombu {

inline constexpr std::string_view kProtocol = "ombu";

// The shared filter rewrite ("." to "/", then "*" to "+").
[[nodiscard]] std::string to_ombu_filter(std::string_view filter);

class OmbuClient final : public Client {
 public:
  // A client on the endpoints that the environment names (ombud::push_socket_uri and
  // ombud::sub_socket_uri).
  [[nodiscard]] static Result<std::unique_ptr<OmbuClient>> create();
  // Connects the sockets and starts both threads. A failing socket call is Ombu
  // (wrapping the local bus's ZeroMq error). ZeroMQ connects in the background, so a
  // hub that is not there yet is no error. Ids come from one process-wide counter
  // starting at 0.
  [[nodiscard]] static Result<std::unique_ptr<OmbuClient>> from_uris(std::string_view push_uri,
                                                                     std::string_view sub_uri);
  ~OmbuClient() override;

  [[nodiscard]] std::uint64_t id() const;
  // inproc://corvane/client/<id>
  [[nodiscard]] const std::string& command_endpoint() const;

  // Sends the local command "requests/<command>" with `argument` as payload to the
  // subscriber thread and blocks the calling thread until it is answered (every command
  // is answered, known or not, before it is acted on). Signals arriving meanwhile do
  // not end the wait. Fails with Ombu when a socket step fails. Any thread.
  [[nodiscard]] Result<void> send_local(std::string_view command, std::string_view argument);

  [[nodiscard]] std::string_view protocol() const override { return kProtocol; }
  [[nodiscard]] std::string fixup_topic(std::string_view topic) const override;
  [[nodiscard]] std::string fixup_filter(std::string_view filter) const override;
  // Only set or clear the flag that is_connected reports (sockets connect at
  // construction and stay as they are); they never fail.
  asio::awaitable<Result<void>> connect() override;
  asio::awaitable<Result<void>> reconnect() override;
  asio::awaitable<Result<void>> disconnect() override;
  asio::awaitable<bool> is_connected() override;
  // Sends the message from the calling thread and completes without suspending when
  // the socket has room and none of the client's messages waits for the publisher
  // thread; otherwise queues it there, behind those, and waits for the outcome of its
  // send. Either way the message is handed over before the first suspension, so
  // messages leave in the order their publishes started. Fails with Ombu (ZeroMq EAGAIN
  // when a connected hub takes nothing for 10 ms), Refused with the JSON error's text
  // when the attributes cannot be written (the message is dropped, the socket goes on),
  // or ChannelError when the publisher thread is gone. Without a hub and without room
  // the message is dropped and the publish succeeds. Any thread; abandoned while it
  // waits, the message is still sent.
  asio::awaitable<Result<void>> publish(Message message) override;
  // Each change is one local command (send_local: "subscribe" or "unsubscribe" with
  // the filter less one trailing "#"). They complete once the subscriber thread has
  // taken the command, which it answers at once and applies just after: the change is
  // not yet in place when they complete, and reaches the hub later still (ZeroMQ
  // forwards subscriptions in the background), so messages published right after may
  // be missed. A change the thread cannot apply is logged there, not returned. They
  // fail with Ombu only when the command cannot be sent or answered. They block the
  // runtime thread that runs them until the answer (no suspension, so nothing to
  // cancel); callable from any thread. subscribe_many goes in order and stops at the
  // first failure.
  asio::awaitable<Result<void>> subscribe(std::string filter) override;
  asio::awaitable<Result<void>> subscribe_many(std::vector<std::string> filters) override;
  asio::awaitable<Result<void>> unsubscribe(std::string filter) override;
  asio::awaitable<Result<ConsumingReceiver>> start_consuming() override;
  asio::awaitable<Result<Message>> receive() override;
  // An end marker gives Disconnected.
  [[nodiscard]] Result<std::optional<Message>> try_receive() override;

 private:
  struct Impl;
  explicit OmbuClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ombu

#pragma once
// The two threads of an ombu client and the local command exchange with the subscriber
// thread. Each socket is used by the one thread that it was handed to.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ombud/error.hpp>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "corvane/client.hpp"
#include "corvane/queue.hpp"

namespace corvane::ombu {

inline constexpr std::string_view kLogTarget = "corvane::ombu::client";

// The inbound queue is unbounded by design; each time its backlog rises past this many
// waiting messages the subscriber thread warns.
inline constexpr std::size_t kInboundBacklogWarning = 10'000;

// A failure of the local bus library or of a socket call, as the library's Ombu kind.
[[nodiscard]] Error ombu_error(const ombud::Error& error);
[[nodiscard]] Error ombu_error(const zmq::error_t& error);

// How long a send waits for room while a hub is connected; without one it does not wait.
inline constexpr int kPushSendTimeoutMs = 10;

// How long the PUSH socket may go without a hub before the client warns that none
// serves the local bus.
inline constexpr std::chrono::milliseconds kNoHubWarningDelay{2000};

// The client's link to its hub, shared by its two threads: whether the PUSH socket is
// connected to a hub (kept by the subscriber thread from the socket's monitor events)
// and how many messages the publisher thread dropped for want of one.
//
// Without a hub ZeroMQ keeps up to the socket's high-water mark (1000) of messages for
// when one comes, so a hub that restarts loses nothing; past that a send finds no room,
// and while no hub is connected the message is dropped (counted, warned once per
// outage) instead of failing the publish: a local bus that nobody serves must not stop
// the service's other buses. With a hub connected, a send that finds no room still fails.
struct HubLink {
  explicit HubLink(std::string hub_uri) : uri(std::move(hub_uri)) {}
  const std::string uri;
  std::atomic<bool> connected{false};
  std::atomic<std::uint64_t> dropped{0};
};

// One message to send and where its outcome goes (dropped if the publisher gave up).
struct PubCommand {
  Message message;
  QueueSender<Result<void>> reply;
};

// Sends each queued message on `push` until the queue closes, then closes the socket.
// A send that finds no room while `link` has no hub drops the message (see HubLink).
void run_publisher(zmq::socket_t push, QueueReceiver<PubCommand> commands, HubLink& link);

// Polls `sub`, `rep` and `push_events` (a PAIR socket on the PUSH socket's monitor)
// until the "quit" command (or a poll failure, logged), then closes them and `inbound`,
// and clears `running`. Warns when the inbound backlog passes kInboundBacklogWarning,
// and when the PUSH socket has had no hub for kNoHubWarningDelay; says so when a hub
// serves again.
void run_subscriber(zmq::socket_t sub, zmq::socket_t rep, zmq::socket_t push_events, QueueSender<InboundItem> inbound,
                    std::uint64_t id, HubLink& link, std::atomic<bool>& running);

// Sends "requests/<command>" to the subscriber thread at `endpoint` and waits for its
// answer; a signal that interrupts a step does not end it. With `answerer` given,
// gives up (successfully) once that flag is cleared: the thread that would answer is gone.
[[nodiscard]] Result<void> exchange_local(zmq::context_t& context, const std::string& endpoint,
                                          std::string_view command, std::string_view argument,
                                          const std::atomic<bool>* answerer = nullptr);

}  // namespace corvane::ombu

#pragma once
// The two threads of an ombu client and the local command exchange with the subscriber
// thread. Each socket is used by the one thread that it was handed to.

#include <atomic>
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

// One message to send and where its outcome goes (dropped if the publisher gave up).
struct PubCommand {
  Message message;
  QueueSender<Result<void>> reply;
};

// Sends each queued message on `push` until the queue closes, then closes the socket.
void run_publisher(zmq::socket_t push, QueueReceiver<PubCommand> commands);

// Polls `sub` and `rep` until the "quit" command (or a poll failure, logged), then
// closes both and `inbound`, and clears `running`. Warns when the inbound backlog passes
// kInboundBacklogWarning.
void run_subscriber(zmq::socket_t sub, zmq::socket_t rep, QueueSender<InboundItem> inbound, std::uint64_t id,
                    std::atomic<bool>& running);

// Sends "requests/<command>" to the subscriber thread at `endpoint` and waits for its
// answer; a signal that interrupts a step does not end it. With `answerer` given,
// gives up (successfully) once that flag is cleared: the thread that would answer is gone.
[[nodiscard]] Result<void> exchange_local(zmq::context_t& context, const std::string& endpoint,
                                          std::string_view command, std::string_view argument,
                                          const std::atomic<bool>* answerer = nullptr);

}  // namespace corvane::ombu

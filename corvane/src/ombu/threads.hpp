#pragma once
// The two threads of an ombu client, its PUSH socket and the local command exchange
// with the subscriber thread. Each socket but the PUSH socket is used by the one thread
// that it was handed to; the PUSH socket by whichever thread holds its lock (Push).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ombud/error.hpp>
#include <ombud/message.hpp>
#include <optional>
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

// The client's PUSH socket, used by whichever thread holds its lock. A publish is sent
// at once from the publishing thread when it can be: nothing of the client's waits
// ahead of it and the socket has room (or has no hub, see HubLink). Otherwise it goes
// to the publisher thread, which waits for room (kPushSendTimeoutMs) without holding
// up the publishing thread, and later publishes queue behind it, so messages leave in
// the order they were handed over. Sending at once spares every publish two thread
// hand-offs, there and back, which cost more than the send itself.
class Push {
 public:
  Push(zmq::socket_t socket, HubLink& link);
  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;
  ~Push() = default;

  // The outcome of sending `message` at once, or nothing when it must wait for the
  // publisher thread: it is then counted as waiting, and the caller queues it there
  // (send_waiting) before handing over another.
  [[nodiscard]] std::optional<Result<void>> try_send_now(const ombud::Message& message);
  // Sends a message that try_send_now left waiting, waiting up to kPushSendTimeoutMs for
  // room while a hub is connected.
  [[nodiscard]] Result<void> send_waiting(const ombud::Message& message);
  // Closes the socket (lingering up to its linger period for what is unsent); after the
  // publisher thread has ended.
  void close();

 private:
  // One send, under the lock. A message that finds no room is dropped (counted, warned)
  // and succeeds while no hub is connected; while one is, nothing is returned.
  std::optional<Result<void>> send_locked(const ombud::Message& message, zmq::send_flags flags);

  std::mutex mutex_;
  zmq::socket_t socket_;
  HubLink& link_;
  int timeout_ms_;
  std::atomic<std::size_t> waiting_{0};  // left to the publisher thread and not sent yet
};

// One message left waiting and where its outcome goes (dropped if the publisher gave up).
struct PubCommand {
  ombud::Message message;
  QueueSender<Result<void>> reply;
};

// Sends each queued message on `push` until the queue closes.
void run_publisher(Push& push, QueueReceiver<PubCommand> commands);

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

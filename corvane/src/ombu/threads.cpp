#include "ombu/threads.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ombud/wire.hpp>

#include "common/log.hpp"
#include "ombu/convert.hpp"

namespace corvane::ombu {
namespace {

constexpr auto kAnswerPoll = std::chrono::milliseconds(100);

// Follows the PUSH socket's connection to its hub from the monitor's events, and warns
// once an outage has lasted kNoHubWarningDelay.
class HubWatch {
 public:
  explicit HubWatch(HubLink& link) : link_(link), since_(std::chrono::steady_clock::now()) {}

  // One monitor event: a 6-byte frame (event number, value) and the endpoint's frame.
  void read_event(zmq::socket_ref events) {
    zmq::message_t head;
    zmq::message_t endpoint;
    if (!events.recv(head, zmq::recv_flags::dontwait)) return;
    if (head.more()) (void)events.recv(endpoint, zmq::recv_flags::dontwait);
    if (head.size() < sizeof(std::uint16_t)) return;
    std::uint16_t event = 0;
    std::memcpy(&event, head.data(), sizeof(event));
    if (event == ZMQ_EVENT_CONNECTED) connected();
    if (event == ZMQ_EVENT_DISCONNECTED) disconnected();
  }

  // What a poll may wait before the outage warning is due; -1 (no limit) when none is.
  [[nodiscard]] std::chrono::milliseconds poll_limit() {
    if (link_.connected.load(std::memory_order_acquire) || warned_) return std::chrono::milliseconds(-1);
    const auto waited = std::chrono::steady_clock::now() - since_;
    if (waited < kNoHubWarningDelay) {
      return std::chrono::ceil<std::chrono::milliseconds>(kNoHubWarningDelay - waited);
    }
    warned_ = true;
    logging::warn(kLogTarget,
                  "No hub serves the local bus at {}: its messages wait (up to {}) for one, then are dropped",
                  link_.uri, kPendingWithoutHub);
    return std::chrono::milliseconds(-1);
  }

 private:
  // ZeroMQ's default high-water mark, which the PUSH socket keeps.
  static constexpr int kPendingWithoutHub = 1000;

  void connected() {
    link_.connected.store(true, std::memory_order_release);
    const auto dropped = link_.dropped.exchange(0, std::memory_order_acq_rel);
    if (warned_ || dropped > 0) {
      logging::info(kLogTarget, "A hub serves the local bus at {} again ({} messages were dropped meanwhile)",
                    link_.uri, dropped);
    }
    warned_ = false;
  }

  void disconnected() {
    link_.connected.store(false, std::memory_order_release);
    since_ = std::chrono::steady_clock::now();
  }

  HubLink& link_;
  std::chrono::steady_clock::time_point since_;
  bool warned_ = false;
};

void deliver(zmq::socket_ref sub, const QueueSender<InboundItem>& inbound, std::uint64_t id) {
  auto received = ombud::recv(sub);
  if (!received) {
    logging::debug(kLogTarget, "Error receiving ombu message: {}", received.error().text());
    return;
  }
  auto message = from_ombud(std::move(*received));
  if (!message) {
    logging::debug(kLogTarget, "Error receiving ombu message: {}", message.error().text());
    return;
  }
  if (logging::enabled(kLogTarget, logging::Level::Trace)) {
    logging::trace(kLogTarget, "ombu message: {}", to_string(*message));
  }
  const auto waiting = inbound.try_send_counted(std::move(*message));
  if (!waiting) {
    logging::debug(kLogTarget, "Couldn't send ombu message to app: {}", Error::channel_error().text());
  } else if (*waiting == kInboundBacklogWarning + 1) {
    // This thread is the queue's only sender, so the backlog passes the mark upwards
    // exactly when one of its sends makes it one more: once per crossing.
    logging::warn(kLogTarget, "Inbound backlog of ombu client {} passed {} messages: {} waiting for the application",
                  id, kInboundBacklogWarning, *waiting);
  }
}

Result<void> change_subscription(zmq::socket_ref sub, const ombud::Message& command, bool subscribe) {
  logging::debug(kLogTarget, "ombu {} to '{}'", subscribe ? "subscribing" : "unsubscribing", command.payload_str());
  try {
    const auto prefix = zmq::buffer(command.payload.data(), command.payload.size());
    if (subscribe) {
      sub.set(zmq::sockopt::subscribe, prefix);
    } else {
      sub.set(zmq::sockopt::unsubscribe, prefix);
    }
    return {};
  } catch (const zmq::error_t& error) {
    return std::unexpected(ombu_error(error));
  }
}

enum class Next { Serve, Quit };

// Every command gets its answer before it is acted on, even one that did not read: a
// REP socket that owes an answer would refuse every later command.
Next serve_command(zmq::socket_ref rep, zmq::socket_ref sub) {
  auto command = ombud::recv(rep);
  if (!command) {
    logging::error(kLogTarget, "{}", command.error().text());
    (void)ombud::send(rep, ombud::Message("replies", std::vector<std::uint8_t>()));
    return Next::Serve;
  }
  if (logging::enabled(kLogTarget, logging::Level::Trace)) {
    logging::trace(kLogTarget, "Received local cmd: {}", ombud::to_string(*command));
  }
  (void)ombud::send(rep, ombud::Message("replies", std::vector<std::uint8_t>()));
  const auto& topic = command->topic;
  const auto slash = topic.rfind('/');
  const auto name = slash == std::string::npos ? std::string_view() : std::string_view(topic).substr(slash + 1);
  Result<void> outcome;
  if (slash != std::string::npos && name == "quit") return Next::Quit;
  if (slash != std::string::npos && (name == "subscribe" || name == "unsubscribe")) {
    outcome = change_subscription(sub, *command, name == "subscribe");
  } else {
    outcome = std::unexpected(Error::general("Unknown local command: " + topic));
  }
  if (!outcome) logging::error(kLogTarget, "{}", outcome.error().text());
  return Next::Serve;
}

// Waits for input on any socket, at most `limit` (-1: no limit); false when polling
// failed for good.
bool poll_all(std::array<zmq::pollitem_t, 3>& items, std::chrono::milliseconds limit) {
  while (true) {
    try {
      zmq::poll(items, limit);
      return true;
    } catch (const zmq::error_t& error) {
      if (error.num() == EINTR) continue;  // a signal for some other thread
      logging::error(kLogTarget, "ombu subscriber thread stops: {}", ombu_error(error).text());
      return false;
    }
  }
}

}  // namespace

Error ombu_error(const ombud::Error& error) { return Error::ombu(error.text(), error.zmq_errno()); }

Error ombu_error(const zmq::error_t& error) { return ombu_error(ombud::Error::zero_mq(error.num())); }

Push::Push(zmq::socket_t socket, HubLink& link)
    : socket_(std::move(socket)), link_(link), timeout_ms_(socket_.get(zmq::sockopt::sndtimeo)) {}

std::optional<Result<void>> Push::send_locked(const ombud::Message& message, zmq::send_flags flags) {
  const bool hub_connected = link_.connected.load(std::memory_order_acquire);
  auto sent = ombud::send(socket_, message, flags);
  if (sent) return Result<void>{};
  // Attributes that cannot be written are this message's problem; the socket goes on.
  if (sent.error().kind() == ombud::Error::Kind::Json) return std::unexpected(Error::refused(0, sent.error().text()));
  if (sent.error().zmq_errno() != EAGAIN) return std::unexpected(ombu_error(sent.error()));
  if (hub_connected) return std::nullopt;
  if (link_.dropped.fetch_add(1, std::memory_order_acq_rel) == 0) {
    logging::warn(kLogTarget, "No hub takes messages at {}: messages for the local bus are dropped until one does",
                  link_.uri);
  }
  return Result<void>{};
}

std::optional<Result<void>> Push::try_send_now(const ombud::Message& message) {
  // Looked at before the lock too: while messages wait, the publisher thread may hold
  // it for up to kPushSendTimeoutMs, and a message that must queue need not wait for it.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (waiting_.load(std::memory_order_acquire) == 0) {
    lock.lock();
    if (waiting_.load(std::memory_order_acquire) == 0) {
      if (auto sent = send_locked(message, zmq::send_flags::dontwait)) return sent;
    }
  }
  // Counted before the lock (if taken) is let go: whoever takes it next queues behind.
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  return std::nullopt;
}

Result<void> Push::send_waiting(const ombud::Message& message) {
  std::lock_guard lock(mutex_);
  // Without a hub a message that finds no room is dropped at once, not after a wait.
  const int wanted = link_.connected.load(std::memory_order_acquire) ? kPushSendTimeoutMs : 0;
  if (wanted != timeout_ms_) {
    socket_.set(zmq::sockopt::sndtimeo, wanted);
    timeout_ms_ = wanted;
  }
  auto sent = send_locked(message, zmq::send_flags::none);
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return sent.value_or(std::unexpected(ombu_error(ombud::Error::zero_mq(EAGAIN))));
}

void Push::close() {
  std::lock_guard lock(mutex_);
  socket_.close();
}

void run_publisher(Push& push, QueueReceiver<PubCommand> commands) {
  while (auto command = commands.receive_blocking()) command->reply.try_send(push.send_waiting(command->message));
}

void run_subscriber(zmq::socket_t sub, zmq::socket_t rep, zmq::socket_t push_events, QueueSender<InboundItem> inbound,
                    std::uint64_t id, HubLink& link, std::atomic<bool>& running) {
  logging::debug(kLogTarget, "Starting ombu subscriber thread for client {}", id);
  HubWatch hub(link);
  std::array<zmq::pollitem_t, 3> items{
      {{sub.handle(), 0, ZMQ_POLLIN, 0}, {rep.handle(), 0, ZMQ_POLLIN, 0}, {push_events.handle(), 0, ZMQ_POLLIN, 0}}};
  while (poll_all(items, hub.poll_limit())) {
    if (items[2].revents & ZMQ_POLLIN) hub.read_event(push_events);
    if (items[0].revents & ZMQ_POLLIN) deliver(sub, inbound, id);
    if ((items[1].revents & ZMQ_POLLIN) && serve_command(rep, sub) == Next::Quit) break;
  }
  running.store(false, std::memory_order_release);
}

Result<void> exchange_local(zmq::context_t& context, const std::string& endpoint, std::string_view command,
                            std::string_view argument, const std::atomic<bool>* answerer) {
  try {
    zmq::socket_t req(context, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    if (answerer) req.set(zmq::sockopt::rcvtimeo, static_cast<int>(kAnswerPoll.count()));
    ombud::retry_interrupted([&] { req.connect(endpoint); });
    auto sent = ombud::send(req, ombud::Message("requests/" + std::string(command), argument));
    if (!sent) return std::unexpected(ombu_error(sent.error()));
    while (true) {
      auto answer = ombud::recv(req);
      if (answer) return {};
      const bool waiting = answer.error().zmq_errno() == EAGAIN && answerer;
      if (!waiting) return std::unexpected(ombu_error(answer.error()));
      if (!answerer->load(std::memory_order_acquire)) return {};
    }
  } catch (const zmq::error_t& error) {
    return std::unexpected(ombu_error(error));
  }
}

}  // namespace corvane::ombu

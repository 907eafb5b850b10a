/*
 * Builds a client for the local bus and runs its two threads. from_uris makes one ZeroMQ context
 * with a PUSH socket that has a connection monitor, a SUB socket and a REP command socket on an
 * in-process endpoint that is unique to the client's id. The publisher thread sends the publishes
 * queued for the PUSH socket, and the subscriber thread reads the SUB socket, serves commands on
 * the REP socket and follows the monitor. A publish is sent straight from the caller when Push
 * allows it and is otherwise queued with a reply queue to be awaited. Subscriptions go to the
 * subscriber thread as local commands, since only that thread touches the SUB socket.
 */
#include "corvane/ombu/client.hpp"

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <ombud/endpoints.hpp>
#include <thread>
#include <zmq.hpp>

#include "common/log.hpp"
#include "ombu/convert.hpp"
#include "ombu/threads.hpp"

namespace corvane::ombu {
namespace {

// Ids of the clients of this process, in order of construction.
std::atomic<std::uint64_t> CLIENT_ID{0};

constexpr std::string_view kCommandEndpointPrefix = "inproc://corvane/client";
// On close, the PUSH socket waits up to this long to hand over messages it has not sent yet.
constexpr int kPushLingerMs = 1000;

// One trailing "#" goes: the rest is the literal topic prefix to match.
std::string strip_one_hash(std::string filter) {
  // Only a single trailing '#' is removed, so "a/b/#" becomes "a/b/" and "a/##" becomes "a/#".
  if (filter.ends_with('#')) filter.pop_back();
  return filter;
}

// A PAIR socket that receives `socket`'s connection events (ZeroMQ's socket monitor,
// published on `endpoint`).
zmq::socket_t watch_connections(zmq::context_t& context, zmq::socket_t& socket, const std::string& endpoint) {
  // Only connect and disconnect events are reported, which is all HubWatch reacts to.
  if (zmq_socket_monitor(socket.handle(), endpoint.c_str(), ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0) {
    throw zmq::error_t();
  }
  zmq::socket_t events(context, zmq::socket_type::pair);
  // A linger of 0 means closing the event socket never waits on events that have not been read.
  events.set(zmq::sockopt::linger, 0);
  events.connect(endpoint);
  return events;
}

}  // namespace

// Declared in this order so that the context goes last, after every socket is closed.
struct OmbuClient::Impl {
  zmq::context_t context;
  // fetch_add hands each Impl its own id, counting up from 0 across the process.
  const std::uint64_t id = CLIENT_ID.fetch_add(1);
  const std::string endpoint = std::string(kCommandEndpointPrefix) + "/" + std::to_string(id);
  // Only connect() and disconnect() change this flag, and it says nothing about the sockets.
  std::atomic<bool> connected{false};
  // Push and the subscriber thread keep references to this, so it must outlive both threads, and
  // the destructor body joins them before any member is destroyed.
  std::unique_ptr<HubLink> hub;
  std::unique_ptr<Push> push;
  QueueSender<PubCommand> commands;
  ConsumingReceiver inbound;
  std::thread publisher;
  std::thread subscriber;
  // The subscriber thread clears this when it exits, which lets the quit exchange in the
  // destructor stop waiting for an answer that will never come.
  std::atomic<bool> subscriber_running{false};

  // hub must already be set, because Push and the thread keep references to it.
  void start_publisher(zmq::socket_t socket) {
    push = std::make_unique<Push>(std::move(socket), *hub);
    auto [sender, receiver] = make_queue<PubCommand>();
    commands = std::move(sender);
    publisher = std::thread(run_publisher, std::ref(*push), std::move(receiver));
  }

  void start_subscriber(zmq::socket_t sub, zmq::socket_t rep, zmq::socket_t push_events) {
    auto [sender, receiver] = make_queue<InboundItem>();
    inbound = std::move(receiver);
    // Set before the thread starts, so a quit sent early waits for the thread's answer instead of
    // giving up at once.
    subscriber_running.store(true, std::memory_order_release);
    subscriber = std::thread(run_subscriber, std::move(sub), std::move(rep), std::move(push_events), std::move(sender),
                             id, std::ref(*hub), std::ref(subscriber_running));
  }

  ~Impl() {
    // If this ran after the join, the join would wait forever, because run_publisher only returns
    // once the queue has closed.
    commands = {};  // the publisher ends once its queue is closed
    if (publisher.joinable()) publisher.join();
    // The socket is closed only after the publisher thread has ended, which is the order
    // Push::close requires.
    if (push) push->close();
    if (subscriber.joinable()) {
      // If the subscriber thread has already stopped (poll failure), the cleared flag ends the
      // exchange as a success, and the join below returns.
      if (auto quit = exchange_local(context, endpoint, "quit", "", &subscriber_running); !quit) {
        logging::error(kLogTarget, "Cannot stop the ombu subscriber thread of client {}: {}", id, quit.error().text());
      }
      subscriber.join();
    }
  }
};

std::string to_ombu_filter(std::string_view filter) { return filter_to_wire(filter); }

Result<std::unique_ptr<OmbuClient>> OmbuClient::create() {
  return from_uris(ombud::push_socket_uri(), ombud::sub_socket_uri());
}

Result<std::unique_ptr<OmbuClient>> OmbuClient::from_uris(std::string_view push_uri, std::string_view sub_uri) {
  logging::debug(kLogTarget, "OMBU push URI: {}", push_uri);
  logging::debug(kLogTarget, "OMBU sub  URI: {}", sub_uri);
  // If construction fails after a thread has started, destroying impl stops that thread, and a
  // thread that never started is skipped because it is not joinable.
  std::unique_ptr<Impl> impl;  // outlives the sockets below, which close first on failure
  try {
    impl = std::make_unique<Impl>();
    // This must come before start_publisher, because Push holds a reference to *hub.
    impl->hub = std::make_unique<HubLink>(std::string(push_uri));
    zmq::socket_t push(impl->context, zmq::socket_type::push);
    push.set(zmq::sockopt::sndtimeo, kPushSendTimeoutMs);
    push.set(zmq::sockopt::linger, kPushLingerMs);
    // Watched before it connects, so that the first connection is seen too.
    auto push_events = watch_connections(impl->context, push, impl->endpoint + "/hub");
    push.connect(std::string(push_uri));
    zmq::socket_t sub(impl->context, zmq::socket_type::sub);
    sub.connect(std::string(sub_uri));
    // From here on the PUSH socket is used only through Push and its lock.
    impl->start_publisher(std::move(push));
    zmq::socket_t rep(impl->context, zmq::socket_type::rep);
    // The REP socket is bound here and then handed to the subscriber thread, which is its only
    // user from then on.
    rep.bind(impl->endpoint);
    impl->start_subscriber(std::move(sub), std::move(rep), std::move(push_events));
  } catch (const zmq::error_t& error) {
    return std::unexpected(ombu_error(error));
  }
  return std::unique_ptr<OmbuClient>(new OmbuClient(std::move(impl)));
}

OmbuClient::OmbuClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OmbuClient::~OmbuClient() = default;

std::uint64_t OmbuClient::id() const { return impl_->id; }

const std::string& OmbuClient::command_endpoint() const { return impl_->endpoint; }

// With no answerer flag given, this waits for the subscriber thread's answer with no time limit.
Result<void> OmbuClient::send_local(std::string_view command, std::string_view argument) {
  return exchange_local(impl_->context, impl_->endpoint, command, argument);
}

std::string OmbuClient::fixup_topic(std::string_view topic) const { return topic_to_wire(topic); }

std::string OmbuClient::fixup_filter(std::string_view filter) const { return to_ombu_filter(filter); }

// connect, disconnect and is_connected only keep this flag, because the sockets were connected
// when the client was created.
asio::awaitable<Result<void>> OmbuClient::connect() {
  impl_->connected.store(true, std::memory_order_release);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OmbuClient::reconnect() { co_return Result<void>{}; }

asio::awaitable<Result<void>> OmbuClient::disconnect() {
  impl_->connected.store(false, std::memory_order_release);
  co_return Result<void>{};
}

asio::awaitable<bool> OmbuClient::is_connected() { co_return impl_->connected.load(std::memory_order_acquire); }

asio::awaitable<Result<void>> OmbuClient::publish(Message message) {
  auto wire = to_ombud(std::move(message));
  // The fast path is taken when nothing of this client is waiting and the socket has room, or has
  // no hub to wait for.
  if (auto sent = impl_->push->try_send_now(wire)) co_return std::move(*sent);
  // Each publish gets its own reply queue, which carries the one outcome that send_waiting
  // produces.
  auto [reply, outcome] = make_queue<Result<void>>();
  if (!impl_->commands.try_send(PubCommand{std::move(wire), std::move(reply)})) {
    co_return std::unexpected(Error::channel_error());
  }
  auto sent = co_await outcome.async_receive(asio::use_awaitable);
  if (!sent) co_return std::unexpected(Error::channel_error());  // the thread dropped the command unanswered
  co_return std::move(*sent);
}

asio::awaitable<Result<void>> OmbuClient::subscribe(std::string filter) {
  // For example, "sensors/#" becomes the ZeroMQ prefix "sensors/", which the subscriber thread
  // applies to the SUB socket.
  co_return send_local("subscribe", strip_one_hash(std::move(filter)));
}

asio::awaitable<Result<void>> OmbuClient::subscribe_many(std::vector<std::string> filters) {
  co_return co_await subscribe_each(*this, std::move(filters));
}

asio::awaitable<Result<void>> OmbuClient::unsubscribe(std::string filter) {
  co_return send_local("unsubscribe", strip_one_hash(std::move(filter)));
}

asio::awaitable<Result<ConsumingReceiver>> OmbuClient::start_consuming() { co_return impl_->inbound; }

asio::awaitable<Result<Message>> OmbuClient::receive() { return receive_inbound(impl_->inbound); }

Result<std::optional<Message>> OmbuClient::try_receive() {
  return try_receive_inbound(impl_->inbound, std::unexpected(Error::disconnected()));
}

}  // namespace corvane::ombu

#pragma once
// The one interface through which the library talks to a message bus, whatever the
// transport ("mqtt", "ombu"); the client list that configuration builds and the object
// adapter owns; and the inbound stream that every transport feeds.
//
// Sharing: every operation may be called from any thread and from several tasks at
// once; each transport synchronises internally. A pending operation uses its client
// until it completes, so the client must outlive every operation it started.
//
// Inbound delivery: each client has one stream of inbound items. receive, try_receive
// and every receiver from start_consuming draw from it, and each item reaches exactly
// one of them, whichever takes it first. Pick one style per client.
//
// Abandoning: a pending operation that is cancelled ends with asio's operation_aborted
// exception. A cancelled receive has taken nothing; one that already completed holds
// its item, so wait on several receives with corvane::wait_any (corvane/wait_any.hpp),
// never with `||`, which drops results that completed in the same instant.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/error.hpp"
#include "corvane/message.hpp"
#include "corvane/queue.hpp"

namespace corvane {

// The transport's connection was lost. Carries nothing.
struct EndMarker {
  friend bool operator==(EndMarker, EndMarker) = default;
};

// What a transport hands to the application for each event on its receiving side, in
// the order the transport produced them.
using InboundItem = std::variant<Message, EndMarker>;

// The receiving end of a client's unbounded inbound queue. Waiting on it suspends the
// task, not a thread; once every producer is gone and it is empty it reports closed.
using ConsumingReceiver = QueueReceiver<InboundItem>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  // "mqtt" or "ombu"; the same text before and after connecting.
  [[nodiscard]] virtual std::string_view protocol() const = 0;
  // The library's dotted notation in this transport's slash notation (topic_to_wire).
  [[nodiscard]] virtual std::string fixup_topic(std::string_view topic) const = 0;
  // The same for filters, "*" becoming "+" (filter_to_wire).
  [[nodiscard]] virtual std::string fixup_filter(std::string_view filter) const = 0;

  // Establishes, re-establishes, ends the connection; what "connected" means is the
  // transport's. A client is built unconnected.
  virtual asio::awaitable<Result<void>> connect() = 0;
  virtual asio::awaitable<Result<void>> reconnect() = 0;
  virtual asio::awaitable<Result<void>> disconnect() = 0;
  // Never fails.
  virtual asio::awaitable<bool> is_connected() = 0;

  // Sends the message to its topic, which is used as given (no notation rewrite).
  // Completes when the transport has accepted it by its own rule; the message is
  // consumed either way. Abandoned, the message may or may not have gone out.
  virtual asio::awaitable<Result<void>> publish(Message message) = 0;
  // How many publishes may be under way on this client at once before the transport
  // itself starts holding some back: the limit the peer announced for the current
  // connection where the protocol has one (MQTT 5's Receive Maximum), otherwise the
  // transport's own safe bound; kNoPublishLimit when the transport sets none. Read once
  // connected; never blocks. Any thread.
  [[nodiscard]] virtual std::size_t publish_limit() const { return kNoPublishLimit; }
  static constexpr std::size_t kNoPublishLimit = static_cast<std::size_t>(-1);
  // Filters use MQTT wildcards ("+" one level, final "#" the rest) as far as the
  // transport honours them; used as given.
  virtual asio::awaitable<Result<void>> subscribe(std::string filter) = 0;
  // Every filter, failing if any subscription fails.
  virtual asio::awaitable<Result<void>> subscribe_many(std::vector<std::string> filters) = 0;
  virtual asio::awaitable<Result<void>> unsubscribe(std::string filter) = 0;

  // Another receiver on the client's inbound stream; may be called more than once.
  virtual asio::awaitable<Result<ConsumingReceiver>> start_consuming() = 0;
  // The next message. An end marker fails with Disconnected, a closed and empty stream
  // with ChannelError; a transport whose conversion can fail returns that failure.
  virtual asio::awaitable<Result<Message>> receive() = 0;
  // As receive, without waiting: nothing when no item is queued. What an end marker
  // gives is the transport's (Disconnected on "ombu", nothing on "mqtt").
  [[nodiscard]] virtual Result<std::optional<Message>> try_receive() = 0;
};

// A client owned through the interface: one owner, released when dropped.
using OwnedClient = std::unique_ptr<Client>;
// The unit that configuration builds and the object adapter owns; dropping it drops
// every client in it.
using ClientList = std::vector<OwnedClient>;

// The shared notation rewrites: every "." becomes "/" (and, for filters, then every "*"
// becomes "+"), byte by byte, so the length never changes and multi-byte characters
// pass unchanged.
[[nodiscard]] std::string topic_to_wire(std::string_view topic);
[[nodiscard]] std::string filter_to_wire(std::string_view filter);

// The receive contract over an inbound queue, for transports to share: a message is
// returned, an end marker is Disconnected, a closed and empty queue ChannelError.
// Cancelled, it ends with operation_aborted and takes nothing.
asio::awaitable<Result<Message>> receive_inbound(ConsumingReceiver inbound);
// Without waiting; an end marker gives `on_end_marker`.
[[nodiscard]] Result<std::optional<Message>> try_receive_inbound(const ConsumingReceiver& inbound,
                                                                 Result<std::optional<Message>> on_end_marker);

// Subscribes to each filter in order on `client`; stops at, and returns, the first
// failure. An empty list succeeds at once.
asio::awaitable<Result<void>> subscribe_each(Client& client, std::vector<std::string> filters);

}  // namespace corvane

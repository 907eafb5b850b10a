#pragma once
// The server side of the RPC and the service's main loop. The adapter owns the bus
// clients and the skeletons (by key, see corvane/rpc.hpp), subscribes every client to
// the request topics of its skeletons, serves each request and publishes what the
// service's publishers queue on its command queue. Log target "corvane::obj_adapter".
//
// Life: built, skeletons registered, publishers handed out, then `run` awaited until it
// returns. While `run` is active the adapter is reached only through its command queue
// (publishers, shutdown_handler).
//
// No single message from a peer ends the loop: a message a client cannot convert, a
// request whose error reply cannot be encoded in its content type, a reply to a topic
// one cannot publish on, and a reply that the broker or the encoder refuses (Refused:
// an access rule, a `$` topic, a value over the protocol's limits) are logged at warn
// level and dropped. A refused message of the service's own is logged at error level
// and dropped. Transport failures (Disconnected, ChannelError, and a publish that fails
// other than Refused) end it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvane/client.hpp"
#include "corvane/error.hpp"
#include "corvane/loop_progress.hpp"
#include "corvane/message.hpp"
#include "corvane/semver.hpp"
#include "corvane/service_publisher.hpp"
#include "corvane/skel.hpp"
#include "corvane/stop_signal.hpp"

namespace corvane {

class PublishWindow;
enum class Sender : std::uint8_t;  // whose message a publish carries (src/publish_or_drop.hpp)

// Publishes (replies and the service's own messages) the loop keeps under way at once on
// one client, at most: less where the client says so (Client::publish_limit, an MQTT 5
// broker's Receive Maximum). Below what an MQTT client buffers while its connection is
// down (Paho's maxBufferedMessages, 100), so a window full of replies is never refused
// for want of room while the broker is away.
inline constexpr std::size_t kPublishesInFlight = 64;

// How long a stop waits for the commands queued before it to go out (see run).
inline constexpr std::chrono::seconds kDrainBudget{2};
// How long a stop during start-up waits for the clients to disconnect.
inline constexpr std::chrono::milliseconds kStartUpStopDisconnect{300};

// The payload of service events: {"svc", "ver", "pid"} in that order.
struct ServiceInfo {
  std::string svc;
  std::string ver;
  std::uint32_t pid = 0;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};
void to_json(nlohmann::ordered_json& json, const ServiceInfo& info);

enum class ServiceEventType : std::uint8_t { Startup, Shutdown, ConnectionLost };
// "startup", "shutdown", "connection_lost".
[[nodiscard]] std::string_view to_string(ServiceEventType type);

// "events/service/v1"; a service event goes to <prefix>/<service name>/<event type>.
[[nodiscard]] std::string service_event_topic_prefix();

// How many times shutdown_handler has been called in this process.
inline std::atomic<std::uint32_t> COUNTER{0};

class ObjAdapter {
 public:
  // An adapter with these four fields and the defaults: content type
  // "application/json", no skeletons, no extra filters, disconnect on exit and publish
  // service events both on.
  [[nodiscard]] static ObjAdapter new_multi_namespace(std::string service_name, std::string ns,
                                                      std::string service_version, ClientList clients);

  ObjAdapter(ObjAdapter&&) noexcept = default;
  ObjAdapter& operator=(ObjAdapter&&) noexcept = default;
  ~ObjAdapter() = default;

  // The service name and version and this process's id.
  [[nodiscard]] ServiceInfo service_info() const;
  // A publisher on this adapter's command queue, with its content type and retain false;
  // its request_stop raises this adapter's stop signal.
  [[nodiscard]] ServicePublisher publisher() const;
  // "requests/" + (base key or key) + "/#" for each skeleton, plus the extra filters,
  // pruned of overlaps (remove_overlapped_filters).
  [[nodiscard]] std::set<std::string> subscription_filters() const;
  [[nodiscard]] const std::string& content_type() const { return content_type_; }

  // Registration happens before `run`: its subscriptions are computed once when it
  // starts, so an object registered later is served only if an existing filter covers
  // its key. Each replaces (and destroys) the skeleton stored under the same key.
  // Singletons have no object id. ("register" is a C++ keyword, hence the suffix.)
  void register_singleton(std::string_view name, OwnedSkel skel);
  void register_singleton_version(const SemVer& version, std::string_view name, OwnedSkel skel);
  void register_object(std::string_view name, std::string_view id, OwnedSkel skel);
  void register_object_version(const SemVer& version, std::string_view name, std::string_view id, OwnedSkel skel);
  // The skeleton stored under that key, taken out; null when there is none.
  OwnedSkel deregister(const SemVer& version, std::string_view name, std::string_view id);
  // A filter subscribed to as it stands (pruned with the others).
  void add_extra_filter(std::string filter) { extra_filters_.insert(std::move(filter)); }
  // Where `run` reports its stage and its work (see corvane/loop_progress.hpp), for a
  // watchdog; set before `run`. Without it the adapter keeps a record nobody reads.
  void report_progress_to(std::shared_ptr<LoopProgress> progress) { progress_ = std::move(progress); }

  // The asynchronous operations below run on the runtime, from one task at a time; the
  // adapter must outlive them. Abandoning one mid-way leaves whatever it had done.

  // Publishes the service event on every client in order, waiting for each; failures of
  // single clients are ignored. Yields only an encoding error of the ServiceInfo.
  // Nothing when service events are switched off.
  asio::awaitable<Result<void>> publish_service_evt(ServiceEventType type);
  // Connects every client that is not connected; all are tried, the first error is
  // returned.
  asio::awaitable<Result<void>> connect();
  // Disconnects every client in order; the first error is returned.
  asio::awaitable<Result<void>> disconnect();
  // Deletes the retained messages that this adapter published on MQTT brokers: an empty
  // retained message on each such topic, on each "mqtt" client. The first failure stops
  // it and is returned.
  asio::awaitable<Result<void>> clear_mqtt_retain();

  // The main loop, in steps. Computes the filters (none: EmptyAdapter, nothing touched;
  // no clients either), connects, publishes "startup", subscribes every client (the
  // first failure is returned), then serves until a shutdown command (success) or an
  // error that ends it (a client's Disconnected or ChannelError, a failed publish, a
  // source that failed). Then publishes "shutdown", clears MQTT retained messages,
  // disconnects (a failure there replaces a success) and returns the loop's result.
  //
  // A stop (the publisher's request_stop: the stop signal, then a shutdown command
  // behind what was queued) is prompt at any moment. During start-up it abandons the
  // step under way (a connect, subscribe or startup event that the broker does not
  // answer), disconnects within kStartUpStopDisconnect, logs what was not sent and
  // returns success. While serving, the loop drains: it answers no more requests and
  // publishes the commands queued before the stop, waiting for their acknowledgements,
  // within kDrainBudget of the stop; past it, it logs how many were dropped and goes on
  // to the shutdown event. The shutdown sequence itself waits for the broker.
  //
  // The command queue and every client are read at once, each a little ahead of the
  // loop, and their items handled one at a time in the order they arrived, so skeletons
  // are never called concurrently. Items read ahead and not handled when the loop ends
  // are dropped, as are those that arrive after it.
  //
  // Publishes do not hold the loop: each reply, and each message a publisher queued, is
  // handed to its client(s) and the loop goes on while up to its share of the window
  // (kPublishesInFlight, or the client's publish limit) is under way on each client
  // (the next waits for room). Each client sends them in the order the loop started
  // them. A publish whose transport fails ends the loop (a refused one is logged and
  // dropped), and one that fails while the loop's end waits for those under way makes
  // the result that failure; `run` must be awaited to its end before the clients go.
  //
  // Progress (report_progress_to): Serving once every client is subscribed, Ended when
  // the loop stops serving, before the shutdown event (a failed start-up never leaves
  // Starting); each item the loop handles and each publish it starts is a piece of work
  // until it is done.
  asio::awaitable<Result<void>> run();

  // What the loop does with one message that a client delivered: decompresses it,
  // drops it when expired, finds the skeleton its topic names, calls it and builds the
  // reply. Yields the reply to publish on the client the request came from, or nothing
  // when the request is dropped (logged as the loop logs it) or wants no reply. Calls
  // at most one skeleton; the loop's own step, so from outside only while `run` is not
  // active.
  [[nodiscard]] std::optional<Message> answer_request(Message request);

  // The interrupt hook: counts the call in COUNTER; the fourth call of the process exits
  // it at once with status 1. Otherwise asks the adapter to stop without waiting
  // (ServicePublisher::request_stop: what was queued before is published first, within
  // kDrainBudget); ChannelError (logged at error level) when the adapter is gone. Any
  // thread.
  static Result<void> shutdown_handler(const ServicePublisher& publisher);

 private:
  ObjAdapter(std::string service_name, std::string ns, std::string service_version, ClientList clients);

  // What ended the loop, or nothing to go on.
  using LoopEnd = std::optional<Result<void>>;
  // The loop's state besides its sources.
  struct Loop {
    PublishWindow& publishes;
    bool draining = false;       // a stop came: requests are dropped, commands drained
    bool drain_expired = false;  // the drain budget ran out
    std::size_t dropped = 0;     // commands not published for that
  };

  // Runs one start-up step unless a stop comes first (nothing then; the step is
  // abandoned).
  asio::awaitable<std::optional<Result<void>>> unless_stopped(asio::awaitable<Result<void>> step);
  // After a stop during the start-up step `step`: disconnects (bounded), logs what was
  // not sent, succeeds.
  asio::awaitable<Result<void>> stopped_during_start_up(std::string_view step);
  asio::awaitable<Result<void>> subscribe_all(const std::set<std::string>& filters);
  asio::awaitable<Result<void>> serve(ClientList& clients);
  asio::awaitable<LoopEnd> handle_command(std::optional<Command> command, ClientList& clients, Loop& loop);
  asio::awaitable<LoopEnd> handle_received(std::size_t index, Result<Message> received, ClientList& clients,
                                           Loop& loop);
  // Starts a publish, waiting for room unless the drain budget runs out first (false
  // then: nothing started, the message counted as dropped).
  asio::awaitable<bool> start_publish(Loop& loop, Client& client, Message message, Sender sender);
  // Waits for every publish under way; once draining, no longer than the drain budget.
  asio::awaitable<void> settle(Loop& loop);
  // Completes when the drain budget of a stop has run out (never without a stop).
  asio::awaitable<void> drain_deadline() const;
  // Publish commands left in the command queue ahead of the shutdown command, taken out.
  std::size_t take_queued_publishes();
  void store(std::string key, OwnedSkel skel);
  [[nodiscard]] Skel* find_skel(const std::string& key, const std::optional<std::string>& base_key) const;

  std::string service_name_;
  std::string namespace_;
  std::string service_version_;
  ClientList clients_;
  std::string content_type_{kDefaultContentType};
  std::map<std::string, OwnedSkel, std::less<>> skeletons_;
  std::set<std::string> extra_filters_;
  CommandSender command_tx_;
  CommandReceiver command_rx_;
  StopSignal stop_;
  bool disconnect_on_exit_ = true;
  bool publish_service_events_ = true;
  bool has_mqtt_ = false;
  std::set<std::string> retained_topics_;
  std::shared_ptr<LoopProgress> progress_ = std::make_shared<LoopProgress>();
};

}  // namespace corvane

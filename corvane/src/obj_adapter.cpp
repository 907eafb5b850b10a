/*
 * Routes RPC requests to registered skeletons and publishes service commands over a list of
 * clients. Skeletons live in a map keyed by resource key, which gives both the subscription
 * filters and the lookup for each request. run goes through a fixed order: connect, publish the
 * startup event, subscribe, serve, then publish the shutdown event, clear retained topics and
 * disconnect. serve merges the command queue, every client's receive, publish failures and the
 * stop signal into one loop. A stop lets the loop drain queued publishes within kDrainBudget and
 * counts what it had to drop.
 */
#include "corvane/obj_adapter.hpp"

#include <fmt/core.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "corvane/rpc.hpp"
#include "merged_sources.hpp"
#include "publish_or_drop.hpp"
#include "publish_window.hpp"

// GCC 12 pairs Asio's coroutine-frame operator delete with the global operator new that
// its recycling allocator calls once these frames are inlined: a false alarm (see
// cmake/toolchain.cmake, where the sanitizer builds silence it for the same reason).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace corvane {
namespace {

constexpr std::string_view kTarget = "corvane::obj_adapter";
// Compared with each client's protocol() to pick the clients that get retained-topic tracking and
// clearing.
constexpr std::string_view kMqttProtocol = "mqtt";
// The fourth interrupt ends the process at once.
constexpr std::uint32_t kInterruptsBeforeExit = 3;

// Joins the lambdas below into one visitor for the std::visit in handle_command.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 16 does not deduce aggregates yet

using namespace asio::experimental::awaitable_operators;

// A stop was requested; the drain budget of that stop ran out.
struct StopRequested {};
struct DrainExpired {};

// One item that a pass of the loop took: a command (nothing once the queue closed), one
// client's receive result, the failure of a publish under way or of a source, a stop,
// the end of a stop's drain budget.
using Arrival = std::variant<std::optional<Command>, Result<Message>, Error, StopRequested, DrainExpired>;

// Completes only with the item it took; cancelled, it takes nothing.
asio::awaitable<Arrival> next_command(CommandReceiver commands) {
  auto command = co_await commands.async_receive(asio::use_awaitable);
  // The explicit index picks the alternative; serve's switch and ends_its_source read the same
  // indexes.
  co_return Arrival(std::in_place_index<0>, std::move(command));
}

asio::awaitable<Arrival> next_message(Client& client) {
  // Index 1: a received message or a receive error, later told apart by is_transport_failure.
  auto message = co_await client.receive();
  co_return Arrival(std::in_place_index<1>, std::move(message));
}

asio::awaitable<Arrival> next_publish_failure(PublishWindow& publishes) {
  // Index 2, the same one source_failed uses, so serve ends the loop the same way for either.
  auto failure = co_await publishes.next_failure();
  co_return Arrival(std::in_place_index<2>, std::move(failure));
}

// The step's result, or the text of what it threw: racing it (||) must not wait for the
// other side when it throws.
asio::awaitable<Result<void>> without_throwing(asio::awaitable<Result<void>> step) {
  // Only std::exception types are caught here; anything else still propagates out of the race.
  try {
    co_return co_await std::move(step);
  } catch (const std::exception& e) {
    // The thrown text becomes an ordinary failed step, which unless_stopped returns like any other
    // failure.
    co_return std::unexpected(Error::general(e.what()));
  }
}

asio::awaitable<Arrival> next_stop(StopSignal stop) {
  co_await stop.wait();
  co_return Arrival(StopRequested{});
}

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  // The timer runs on the coroutine's own executor and expires at an absolute time; a deadline
  // already past completes at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// The deadline is absolute and counted from when the stop was requested, so adding this source
// late does not lengthen the budget.
asio::awaitable<Arrival> next_drain_expiry(std::chrono::steady_clock::time_point deadline) {
  co_await wait_until(deadline);
  co_return Arrival(DrainExpired{});
}

// A source whose read threw: its last item, an error that ends the loop.
Arrival source_failed(std::exception_ptr thrown) {
  // The text used when the thrown object is not a std::exception.
  std::string what = "unknown exception";
  try {
    // Rethrown only so the catch clauses below can read its message.
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logging::error(kTarget, "A source of the loop failed: {}", what);
  // Index 2, so serve ends the loop with this error.
  return Arrival(std::in_place_index<2>, Error::general(std::move(what)));
}

// Transport failures end the loop; anything else a receive yields is one message that
// could not be converted.
bool is_transport_failure(const Error& error) {
  // Only these two kinds end the loop; a conversion error drops just one message in
  // handle_received.
  return error.kind() == ErrorKind::Disconnected || error.kind() == ErrorKind::ChannelError;
}

// After these a source gives nothing more: a closed command queue, a client whose
// transport failed.
bool ends_its_source(const Arrival& arrival) {
  // An empty optional means the command queue closed.
  if (const auto* command = std::get_if<0>(&arrival)) return !command->has_value();
  // A failed receive ends the client's source only when the failure is a transport failure; bad
  // messages keep it alive.
  if (const auto* received = std::get_if<1>(&arrival)) return !*received && is_transport_failure(received->error());
  // Indexes 3 and 4 end their source; an Error at index 2 leaves the failure source in place,
  // though serve ends the loop on it.
  return arrival.index() > 2;  // a stop and a drain's end come once
}

// Publish commands among these, up to a shutdown command; whether one came.
std::pair<std::size_t, bool> publishes_before_shutdown(const std::vector<const Command*>& commands) {
  // For [Publish, Register, Publish, Shutdown, Publish] this gives {2, true}; nothing after the
  // shutdown counts.
  std::size_t publishes = 0;
  for (const auto* command : commands) {
    if (std::holds_alternative<command::Shutdown>(*command)) return {publishes, true};
    if (std::holds_alternative<command::Publish>(*command)) ++publishes;
  }
  return {publishes, false};
}

// Used for topics that may hold invalid UTF-8, which are converted lossily and quoted for the log.
std::string printable(std::string_view text) { return common::quote(common::to_utf8_lossy(text)); }

// Publishes a copy on every client in order, waiting for each; failures of single
// clients are ignored (a refusal is logged).
asio::awaitable<void> publish_on_each(ClientList& clients, const Message& message) {
  // Clients are served one after another; each result is discarded.
  for (auto& client : clients) (void)co_await publish_or_drop(*client, message, Sender::Service);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const ServiceInfo& info) {
  // ordered_json keeps the keys in the order svc, ver, pid.
  json = nlohmann::ordered_json::object();
  json["svc"] = info.svc;
  json["ver"] = info.ver;
  json["pid"] = info.pid;
}

std::string_view to_string(ServiceEventType type) {
  switch (type) {
    case ServiceEventType::Startup: return "startup";
    case ServiceEventType::Shutdown: return "shutdown";
    case ServiceEventType::ConnectionLost: return "connection_lost";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// Gives "events/service/v1", so a startup event goes to "events/service/v1/<service
// name>/startup".
std::string service_event_topic_prefix() { return fmt::format("events/{}/v{}", "service", 1); }

ObjAdapter::ObjAdapter(std::string service_name, std::string ns, std::string service_version, ClientList clients)
    : service_name_(std::move(service_name)),
      namespace_(std::move(ns)),
      service_version_(std::move(service_version)),
      clients_(std::move(clients)) {
  // The adapter keeps both ends: publisher() hands out the sender, and serve and
  // take_queued_publishes read the receiver.
  std::tie(command_tx_, command_rx_) = make_queue<Command>();
}

ObjAdapter ObjAdapter::new_multi_namespace(std::string service_name, std::string ns, std::string service_version,
                                           ClientList clients) {
  return ObjAdapter(std::move(service_name), std::move(ns), std::move(service_version), std::move(clients));
}

ServiceInfo ObjAdapter::service_info() const {
  // The process id from getpid, narrowed to 32 bits.
  return ServiceInfo{service_name_, service_version_, static_cast<std::uint32_t>(::getpid())};
}

ServicePublisher ObjAdapter::publisher() const {
  // Publishers share this command queue and stop signal, so their stop requests reach this
  // adapter's loop.
  return ServicePublisher::with_content_type(command_tx_, content_type_, false, stop_);
}

// Keys that parse as a ResourceId give their own subscription filter; any other key "foo" falls
// back to "requests/foo/#". The extra filters are included, and remove_overlapped_filters reduces
// the set before it is returned.
std::set<std::string> ObjAdapter::subscription_filters() const {
  std::set<std::string> filters = extra_filters_;
  for (const auto& [key, skel] : skeletons_) {
    auto id = ResourceId::parse(key);
    filters.insert(id ? subscription_filter(*id) : fmt::format("requests/{}/#", key));
  }
  return remove_overlapped_filters(std::move(filters));
}

void ObjAdapter::register_singleton(std::string_view name, OwnedSkel skel) {
  // The version comes from the skeleton's own api_version.
  const auto version = skel->api_version();
  register_singleton_version(version, name, std::move(skel));
}

void ObjAdapter::register_singleton_version(const SemVer& version, std::string_view name, OwnedSkel skel) {
  // A singleton key is made with an empty id.
  auto key = make_key(namespace_, version.major, name, "");
  logging::debug(kTarget, "Registering an RPC singleton skel v{} on '{}'", version.major, key);
  store(std::move(key), std::move(skel));
}

void ObjAdapter::register_object(std::string_view name, std::string_view id, OwnedSkel skel) {
  const auto version = skel->api_version();
  register_object_version(version, name, id, std::move(skel));
}

void ObjAdapter::register_object_version(const SemVer& version, std::string_view name, std::string_view id,
                                         OwnedSkel skel) {
  auto key = ResourceId::create(namespace_, version, name, id).key();
  logging::info(kTarget, "Registering an RPC skel v{} on '{}' for '{}'", version.major, key, id);
  store(std::move(key), std::move(skel));
}

// Returns null when no skeleton has this key; otherwise the caller takes ownership of the one
// removed.
OwnedSkel ObjAdapter::deregister(const SemVer& version, std::string_view name, std::string_view id) {
  auto found = skeletons_.find(ResourceId::create(namespace_, version, name, id).key());
  if (found == skeletons_.end()) return nullptr;
  auto skel = std::move(found->second);
  skeletons_.erase(found);
  return skel;
}

void ObjAdapter::store(std::string key, OwnedSkel skel) {
  // A second registration on the same key replaces the earlier skeleton, which is then destroyed.
  skeletons_.insert_or_assign(std::move(key), std::move(skel));
}

// The exact key is tried first; base_key is tried only when the exact key has no skeleton.
Skel* ObjAdapter::find_skel(const std::string& key, const std::optional<std::string>& base_key) const {
  if (auto found = skeletons_.find(key); found != skeletons_.end()) return found->second.get();
  if (!base_key) return nullptr;
  auto found = skeletons_.find(*base_key);
  return found == skeletons_.end() ? nullptr : found->second.get();
}

asio::awaitable<Result<void>> ObjAdapter::publish_service_evt(ServiceEventType type) {
  // With service events turned off this succeeds without publishing anything.
  if (!publish_service_events_) co_return Result<void>{};
  auto topic = fmt::format("{}/{}/{}", service_event_topic_prefix(), service_name_, to_string(type));
  auto message = Message::from_value_content_type(std::move(topic), service_info(), content_type_);
  // Only a failure to build the message is returned; a failed publish on a client is not reported.
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_await publish_on_each(clients_, *message);
  co_return Result<void>{};
}

// A default Result<void> is success, so first keeps the first failure. Every client is still tried
// after one fails, and connected clients are skipped.
asio::awaitable<Result<void>> ObjAdapter::connect() {
  Result<void> first;
  for (auto& client : clients_) {
    if (co_await client->is_connected()) continue;
    auto connected = co_await client->connect();
    if (!connected && first) first = std::move(connected);
  }
  co_return first;
}

// Every client is disconnected, even after a failure; the first failure is returned.
asio::awaitable<Result<void>> ObjAdapter::disconnect() {
  Result<void> first;
  for (auto& client : clients_) {
    auto disconnected = co_await client->disconnect();
    if (!disconnected && first) first = std::move(disconnected);
  }
  co_return first;
}

// Each retained topic gets an empty payload carrying the retain attribute, on MQTT clients only;
// the first failure stops the clearing.
asio::awaitable<Result<void>> ObjAdapter::clear_mqtt_retain() {
  logging::debug(kTarget, "Clearing retain messages on: {{{}}}", fmt::join(retained_topics_, ", "));
  const auto attr = AttributesBuilder().mqtt_retain().finalize();
  for (auto& client : clients_) {
    if (client->protocol() != kMqttProtocol) continue;
    for (const auto& topic : retained_topics_) {
      Message deletion(topic, Bytes{}, attr);
      auto cleared = co_await publish_or_drop(*client, std::move(deletion), Sender::Service);
      if (!cleared) co_return cleared;
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ObjAdapter::run() {
  const auto filters = subscription_filters();
  // Runs without subscriptions or clients end at once with empty_adapter, before any connection.
  if (filters.empty()) {
    logging::warn(kTarget, "Trying to run an actor adapter with no subscriptions");
    co_return std::unexpected(Error::empty_adapter());
  }
  if (clients_.empty()) {
    logging::warn(kTarget, "Trying to run an actor adapter with no clients");
    co_return std::unexpected(Error::empty_adapter());
  }

  // Start-up: each step gives way to a stop.
  auto connected = co_await unless_stopped(connect());
  if (!connected) co_return co_await stopped_during_start_up("connecting");
  if (!*connected) co_return std::move(*connected);
  // Only a stop is checked here; a failed startup event does not stop start-up.
  if (!co_await unless_stopped(publish_service_evt(ServiceEventType::Startup))) {
    co_return co_await stopped_during_start_up("publishing the startup event");
  }
  auto subscribed = co_await unless_stopped(subscribe_all(filters));
  if (!subscribed) co_return co_await stopped_during_start_up("subscribing");
  if (!*subscribed) co_return std::move(*subscribed);
  // Set before serving: it decides in handle_command whether retained topics are recorded and at
  // shutdown whether they are cleared.
  has_mqtt_ = std::ranges::any_of(clients_, [](const auto& client) { return client->protocol() == kMqttProtocol; });

  progress_->enter(LoopProgress::Stage::Serving);
  // Serving, then draining what a stop left queued.
  auto clients = std::move(clients_);
  auto result = co_await serve(clients);
  clients_ = std::move(clients);
  progress_->enter(LoopProgress::Stage::Ended);

  // The shutdown sequence.
  (void)co_await publish_service_evt(ServiceEventType::Shutdown);
  if (has_mqtt_ && !retained_topics_.empty()) (void)co_await clear_mqtt_retain();
  if (disconnect_on_exit_) {
    if (auto disconnected = co_await disconnect(); !disconnected) result = std::move(disconnected);
  }
  co_return result;
}

asio::awaitable<std::optional<Result<void>>> ObjAdapter::unless_stopped(asio::awaitable<Result<void>> step) {
  // A stop already requested skips the step without starting it.
  if (stop_.requested()) co_return std::nullopt;
  // The race cancels the losing side. without_throwing turns a throw into a result, so a throwing
  // step still finishes its side of the race.
  auto first = co_await (without_throwing(std::move(step)) || stop_.wait());
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// The queued commands are taken off the queue and their publishes counted for the log. A stop
// during start-up is not a failure: the result is success.
asio::awaitable<Result<void>> ObjAdapter::stopped_during_start_up(std::string_view step) {
  logging::warn(kTarget, "Stopped while {}: the service events and {} queued messages were not sent", step,
                take_queued_publishes());
  if (disconnect_on_exit_) {
    const auto executor = co_await asio::this_coro::executor;
    // kStartUpStopDisconnect bounds the disconnect; if the timer wins, the clients are left as
    // they are.
    asio::steady_timer limit(executor, kStartUpStopDisconnect);
    auto first = co_await (disconnect() || limit.async_wait(asio::use_awaitable));
    if (first.index() != 0) logging::warn(kTarget, "The clients did not disconnect in time; leaving them");
  }
  co_return Result<void>{};
}

// The filters are copied into a new vector for each client because subscribe_many takes its vector
// by value. The first failure ends the subscriptions, and later clients are not subscribed.
asio::awaitable<Result<void>> ObjAdapter::subscribe_all(const std::set<std::string>& filters) {
  logging::debug(kTarget, "Subscribing to: {{{}}}", fmt::join(filters, ", "));
  for (auto& client : clients_) {
    std::vector<std::string> each(filters.begin(), filters.end());
    auto subscribed = co_await client->subscribe_many(std::move(each));
    if (!subscribed) co_return subscribed;
  }
  co_return Result<void>{};
}

// Takes commands without waiting until none waits, the queue closes or a Shutdown is taken. All
// taken commands are discarded, and only publishes before the shutdown are counted. For a queue
// holding [Publish, Publish, Shutdown, Publish] it takes three and returns 2; the last Publish
// stays queued.
std::size_t ObjAdapter::take_queued_publishes() {
  std::vector<Command> taken;
  for (auto item = command_rx_.try_receive(); item && *item; item = command_rx_.try_receive()) {
    taken.push_back(std::move(**item));
    if (std::holds_alternative<command::Shutdown>(taken.back())) break;
  }
  std::vector<const Command*> commands;
  for (const auto& command : taken) commands.push_back(&command);
  return publishes_before_shutdown(commands).first;
}

// Never completes before a stop; after one, it ends kDrainBudget after the stop was requested.
asio::awaitable<void> ObjAdapter::drain_deadline() const {
  co_await stop_.wait();
  co_await wait_until(*stop_.requested_at() + kDrainBudget);
}

asio::awaitable<Result<void>> ObjAdapter::serve(ClientList& clients) {
  const auto executor = co_await asio::this_coro::executor;
  // The window bounds how many publishes are under way on each client; share gives a client's
  // limit.
  PublishWindow publishes(executor, clients, progress_);
  for (const auto& client : clients) {
    logging::trace(kTarget, "Up to {} publishes under way on a {} client", publishes.share(*client),
                   client->protocol());
  }
  // Loop holds the state the handlers share: draining, drain_expired and the count of dropped
  // publishes.
  Loop loop{publishes};
  // Declared after publishes and clients, so it is destroyed before the objects its sources refer
  // to.
  MergedSources<Arrival> arrivals(executor);
  // Source 0 is the command queue and source i + 1 the i-th client; then the failures
  // of publishes under way, the stop and, once a stop came, the end of its drain budget.
  arrivals.add([commands = command_rx_] { return next_command(commands); }, ends_its_source, source_failed);
  for (auto& client : clients) {
    arrivals.add([&client = *client] { return next_message(client); }, ends_its_source, source_failed);
  }
  arrivals.add([&publishes] { return next_publish_failure(publishes); }, ends_its_source, source_failed);
  arrivals.add([stop = stop_] { return next_stop(stop); }, ends_its_source, source_failed);
  LoopEnd end;
  while (!end) {
    // source is the index of the source that produced the arrival. For a client message, source -
    // 1 is the client's index because source 0 is the command queue: source 2 maps to clients[1].
    auto [source, arrival] = co_await arrivals.next();
    // Each handled arrival is bracketed by start and finish so progress_ knows when work is in
    // hand.
    const auto work = progress_->start();
    switch (arrival.index()) {
      case 0: end = co_await handle_command(std::get<0>(std::move(arrival)), clients, loop); break;
      case 1: end = co_await handle_received(source - 1, std::get<1>(std::move(arrival)), clients, loop); break;
      // A publish failure or a failed source ends the loop with that error.
      case 2: end = LoopEnd(std::unexpected(std::get<2>(std::move(arrival)))); break;
      case 3: {
        logging::info(kTarget, "Stopping: publishing what was queued before the stop");
        // From here on requests are dropped, but commands are still handled, so queued publishes
        // still go out.
        loop.draining = true;
        arrivals.add([deadline = *stop_.requested_at() + kDrainBudget] { return next_drain_expiry(deadline); },
                     ends_its_source, source_failed);
        break;
      }
      // Index 4, the end of the drain budget: the loop ends without an error.
      default:
        loop.drain_expired = true;
        end = LoopEnd(Result<void>{});
        break;
    }
    progress_->finish(work);
  }
  // stop returns the items that were already read but not handled.
  const auto left = co_await arrivals.stop();
  logging::trace(kTarget, "The loop ended; settling {} publishes under way", publishes.under_way());
  if (loop.drain_expired) {
    std::vector<const Command*> commands;
    for (const auto& item : left) {
      if (const auto* command = std::get_if<0>(&item.value); command != nullptr && command->has_value()) {
        commands.push_back(&**command);
      }
    }
    // Publishes read ahead are dropped, and so are those still queued unless a shutdown was
    // already among them. With 2 read ahead, no shutdown and 3 still queued, dropped grows by 5.
    const auto [read_ahead, shutdown_found] = publishes_before_shutdown(commands);
    loop.dropped += read_ahead + (shutdown_found ? 0 : take_queued_publishes());
    logging::warn(kTarget, "The stop's drain ran out of time ({} s): {} queued messages dropped", kDrainBudget.count(),
                  loop.dropped);
  }
  co_await settle(loop);
  if (*end) {
    // A loop that ended cleanly still reports the first publish failure that the window recorded.
    if (auto failed = publishes.first_failure()) end = LoopEnd(std::unexpected(std::move(*failed)));
  }
  co_return std::move(*end);
}

asio::awaitable<void> ObjAdapter::settle(Loop& loop) {
  // Without a stop, settling waits as long as publishes remain; after a stop it is bounded by the
  // drain deadline.
  if (!stop_.requested()) {
    co_await loop.publishes.settle();
    co_return;
  }
  auto first = co_await (loop.publishes.settle() || drain_deadline());
  if (first.index() != 0) {
    logging::warn(kTarget, "The stop's drain ran out of time ({} s): {} publishes not acknowledged",
                  kDrainBudget.count(), loop.publishes.under_way());
  }
}

asio::awaitable<bool> ObjAdapter::start_publish(Loop& loop, Client& client, Message message, Sender sender) {
  // Fast path: the window has room right away.
  if (loop.publishes.try_start(client, message, sender)) co_return true;
  // Once the budget has run out, no publish waits for room.
  if (loop.drain_expired) co_return false;
  logging::trace(kTarget, "The window is full on a {} client: waiting for room", client.protocol());
  auto first = co_await (loop.publishes.start(client, std::move(message), sender) || drain_deadline());
  if (first.index() == 0) co_return true;
  // Set so later publishes skip the wait; the caller counts this message as dropped and ends the
  // loop.
  loop.drain_expired = true;
  co_return false;
}

asio::awaitable<ObjAdapter::LoopEnd> ObjAdapter::handle_command(std::optional<Command> command, ClientList& clients,
                                                                Loop& loop) {
  // A closed command queue ends the loop with channel_error.
  if (!command) co_return LoopEnd(std::unexpected(Error::channel_error()));
  if (std::holds_alternative<command::Shutdown>(*command)) {
    logging::debug(kTarget, "Object adapter received a shutdown request");
    co_return LoopEnd(Result<void>{});
  }
  if (auto* publish = std::get_if<command::Publish>(&*command)) {
    const auto& message = publish->message;
    // The topic is logged only when it is first added to the set, and only when an MQTT client
    // exists.
    if (has_mqtt_ && message.attr.is_mqtt_retain() && retained_topics_.insert(message.topic).second) {
      logging::debug(kTarget, "Found retain message on '{}'", message.topic);
    }
    for (auto& client : clients) {
      // Each client gets its own copy. If a publish cannot start, the message counts once as
      // dropped and later clients are not tried.
      if (!co_await start_publish(loop, *client, message, Sender::Service)) {
        ++loop.dropped;
        co_return LoopEnd(Result<void>{});
      }
    }
    co_return std::nullopt;
  }
  // Shutdown and Publish were handled above, so their arms do nothing. Register moves the skeleton
  // in, and the reply variants are only logged.
  std::visit(
      Overloaded{
          [](const command::Shutdown&) {},
          [](const command::Publish&) {},
          [this](command::Register& reg) {
            logging::debug(kTarget, "Register a new object: [{}, {}]", reg.name, reg.id);
            register_object(reg.name, reg.id, std::move(reg.skel));
          },
          [this](const command::Deregister& dereg) {
            logging::debug(kTarget, "Deregister an object: v{} [{}, {}]", dereg.version.major, dereg.name, dereg.id);
            (void)deregister(dereg.version, dereg.name, dereg.id);
          },
          [](const command::RegisterWithReply&) { logging::error(kTarget, "Unsupported request for object adapter"); },
          [](const command::DeregisterWithReply&) {
            logging::error(kTarget, "Unsupported request for object adapter");
          },
      },
      *command);
  co_return std::nullopt;
}

asio::awaitable<ObjAdapter::LoopEnd> ObjAdapter::handle_received(std::size_t index, Result<Message> received,
                                                                 ClientList& clients, Loop& loop) {
  // index is the client's position in clients, from serve's source - 1.
  auto& client = *clients[index];
  logging::trace(kTarget, "Received a request on client #{} ({})", index, client.protocol());
  if (!received) {
    // A transport failure ends the loop with its error; any other receive error drops one message.
    if (is_transport_failure(received.error())) co_return LoopEnd(std::unexpected(std::move(received.error())));
    logging::warn(kTarget, "Dropping a message that could not be read: {}", received.error().text());
    co_return std::nullopt;
  }
  // Requests arriving during the drain are dropped unanswered.
  if (loop.draining) {
    logging::debug(kTarget, "Stopping: dropping a request on '{}'", received->topic);
    co_return std::nullopt;
  }
  auto reply = answer_request(std::move(*received));
  // The reply is published only on the client that received the request, as Sender::Peer. If it
  // cannot start, the loop ends without an error.
  if (reply && !co_await start_publish(loop, client, std::move(*reply), Sender::Peer)) co_return LoopEnd(Result<void>{});
  co_return std::nullopt;
}

// Each step's failure logs and drops the request. The steps are: decompress in place, reject
// expired requests, parse the target, build the id, find the skeleton, invoke it, build the reply
// and check its topic.
std::optional<Message> ObjAdapter::answer_request(Message request) {
  if (auto decompressed = request.decompress(); !decompressed) {
    logging::warn(kTarget, "Error decompressing request: {}", decompressed.error().text());
    return std::nullopt;
  }
  if (request.is_expired()) {
    logging::warn(kTarget, "Expired request on topic '{}'", request.topic);
    return std::nullopt;
  }
  auto target = RequestTarget::from_topic(request.topic);
  // A failure to parse the target is passed on as the id's error, so the one check below covers
  // both.
  auto id = target ? ResourceId::from_string_ver(namespace_, target->version, target->object_name, target->object_id)
                   : Result<ResourceId>(std::unexpected(target.error()));
  if (!id) {
    logging::warn(kTarget, "Error getting Resource ID: {}", id.error().text());
    return std::nullopt;
  }
  auto* skel = find_skel(id->key(), id->base_key());
  if (skel == nullptr) {
    logging::debug(kTarget, "No matching call to '{}'", id->key());
    return std::nullopt;
  }
  auto reply = reply_message(request, skel->invoke(target->function, request));
  if (!reply) {
    // NoReply errors are dropped without a warning.
    if (reply.error().kind() != ErrorKind::NoReply) {
      logging::warn(kTarget, "Dropping the reply to a request on '{}': {}", request.topic, reply.error().text());
    }
    return std::nullopt;
  }
  if (!is_valid_publish_topic(reply->topic)) {
    logging::warn(kTarget, "Dropping a reply to a topic that cannot be published on: {}", printable(reply->topic));
    return std::nullopt;
  }
  return std::move(*reply);
}

Result<void> ObjAdapter::shutdown_handler(const ServicePublisher& publisher) {
  // fetch_add returns the count before this call: calls that see 0, 1 and 2 queue a stop, and the
  // call that sees 3 exits with status 1 without unwinding.
  if (COUNTER.fetch_add(1) >= kInterruptsBeforeExit) std::_Exit(1);
  // Behind whatever is queued, which a stop keeps; the stop signal makes it prompt, and
  // the drain budget bounds the wait for a backlog.
  logging::info(kTarget, "Stop requested: publishing what was queued, then stopping");
  auto sent = publisher.request_stop();
  if (!sent) logging::error(kTarget, "Could not queue a shutdown request: {}", sent.error().text());
  // The same result goes back to the caller after a failure is logged.
  return sent;
}

}  // namespace corvane

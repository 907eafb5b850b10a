#include "corvane/mqtt/client.hpp"

#include <MQTTAsync.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "mqtt/connection_end.hpp"
#include "mqtt/nodelay.hpp"
#include "mqtt/paho.hpp"
#include "mqtt/stream.hpp"

namespace corvane::mqtt {
namespace {

constexpr std::string_view kTarget = "corvane::mqtt::client";
constexpr int kKeepAliveSeconds = 30;
constexpr int kConnectTimeoutSeconds = 30;
constexpr int kMaxInflight = 65535;
constexpr int kMaxBufferedMessages = 100;
constexpr int kSubscribeQos = 1;
constexpr int kSubscriptionRefused = 0x80;  // a granted QoS of 0x80, or any MQTT 5 reason from 0x80

// The URIs that get the library's TLS defaults when no TLS settings are given (tls://
// does not: its connect is refused instead).
bool secure_by_default(std::string_view uri) {
  return uri.starts_with("ssl://") || uri.starts_with("wss://") || uri.starts_with("mqtts://");
}

// The texts that go to the library as C strings, where a NUL would cut them short.
Result<void> check_texts(const Config& config) {
  std::vector<std::pair<std::string_view, std::string_view>> texts = {{"uri", config.uri},
                                                                      {"client_id", config.client_id}};
  if (config.user_name) texts.emplace_back("user_name", *config.user_name);
  if (config.password) texts.emplace_back("password", *config.password);
  if (config.lwt) texts.emplace_back("lwt.topic", config.lwt->topic);
  for (const auto& [what, text] : texts) {
    if (auto checked = check_no_nul(what, text); !checked) return checked;
  }
  return {};
}

// The prefixes for which the library wants TLS options, compared as it compares them.
bool needs_tls_options(std::string_view uri) {
  for (const std::string_view prefix : {"ssl://", "tls://", "mqtts://", "wss://"}) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

// Paho C 1.3.12 predates its "tls://" scheme, which later versions take as "ssl://".
std::string library_uri(std::string_view uri) {
  constexpr std::string_view kTls = "tls://";
  if (uri.starts_with(kTls)) return "ssl://" + std::string(uri.substr(kTls.size()));
  return std::string(uri);
}

// What the library's connection callbacks see: the sending side of the stream. Lives
// until the library handle is destroyed.
class CallbackContext {
 public:
  explicit CallbackContext(RawSender stream) : stream_(stream), connection_(std::move(stream)) {}

  // The handle whose callbacks these are, once created.
  void attach(MQTTAsync handle) { handle_.store(handle, std::memory_order_release); }
  [[nodiscard]] ConnectionEnd& connection() { return connection_; }

  // Copies what arrived, hands the library's buffers back at once, then queues the copy.
  static int on_message(void* context, char* topic, int topic_length, MQTTAsync_message* message) {
    auto* self = static_cast<CallbackContext*>(context);
    std::optional<MqttMessage> copy;
    try {
      copy = copy_of(topic, topic_length, *message);
    } catch (const std::exception& e) {
      logging::error(kTarget, "Dropping an MQTT message that could not be copied: {}", e.what());
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    if (copy) self->deliver(std::move(*copy));
    return 1;  // taken: the library must not deliver it again
  }

  static void on_connection_lost(void* context, char* cause) {
    logging::debug(kTarget, "MQTT connection lost: {}", cause != nullptr ? cause : "unknown cause");
    static_cast<CallbackContext*>(context)->lost();
  }

  static void on_disconnected(void* context, MQTTProperties* /*properties*/, MQTTReasonCodes reason) {
    logging::debug(kTarget, "MQTT broker disconnected: {}", MQTTReasonCode_toString(reason));
    static_cast<CallbackContext*>(context)->lost();
  }

 private:
  static MqttMessage copy_of(const char* topic, int topic_length, const MQTTAsync_message& message) {
    MqttMessage copy;
    copy.topic = topic_length > 0 ? std::string(topic, static_cast<std::size_t>(topic_length)) : std::string(topic);
    const auto* payload = static_cast<const std::uint8_t*>(message.payload);
    copy.payload.assign(payload, payload + message.payloadlen);
    copy.qos = message.qos;
    copy.retained = message.retained != 0;
    copy.properties = from_paho(message.properties);
    return copy;
  }

  void deliver(MqttMessage message) noexcept {
    RawItem item(std::move(message));
    if (stream_.push(std::move(item)) == Pushed::Full) {
      logging::warn(kTarget, "MQTT stream full ({} waiting): dropping a message on '{}'", kStreamCapacity,
                    std::get<MqttMessage>(item).topic);
    }
  }

  void lost() {
    const MQTTAsync handle = handle_.load(std::memory_order_acquire);
    connection_.lost(handle != nullptr && MQTTAsync_isConnected(handle) != 0);
  }

  RawSender stream_;
  ConnectionEnd connection_;
  std::atomic<MQTTAsync> handle_{nullptr};
};

// What a request was; it decides how a refusal reads.
enum class Request : std::uint8_t { Connect, Publish, Subscribe, Unsubscribe, Disconnect };

class Token;

// The tokens the library holds for one client. A callback frees its token; a request
// whose callback never comes (one under way when the handle is destroyed, which the
// library drops without a word) leaves its token here, freed with the client after the
// handle.
class Outstanding {
 public:
  Outstanding() = default;
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;
  ~Outstanding();

  void add(Token* token) {
    std::lock_guard lock(mutex_);
    tokens_.insert(token);
  }
  void remove(Token* token) {
    std::lock_guard lock(mutex_);
    tokens_.erase(token);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Token*> tokens_;
};

// One request's completion: handed to the library as the context of its success and
// failure callbacks, which run on the library's threads. Whichever runs sends the
// outcome to the awaiting coroutine without waiting and frees the token.
class Token {
 public:
  // `filters`: how many filters a subscribe or unsubscribe carries; `connection`: for a
  // connect, the end marker that its success opens; `receive_maximum`: for a connect,
  // where to store the Receive Maximum of an MQTT 5 CONNACK.
  Token(Outstanding& outstanding, Request request, std::size_t filters = 0, ConnectionEnd* connection = nullptr,
        std::atomic<std::size_t>* receive_maximum = nullptr)
      : outstanding_(outstanding),
        request_(request),
        filters_(filters),
        connection_(connection),
        receive_maximum_(receive_maximum) {
    auto [sender, receiver] = make_queue<Result<void>>();
    done_ = std::move(sender);
    outcome_ = std::move(receiver);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() = default;

  // Now the library's: kept among the client's outstanding tokens until a callback.
  void hand_over() { outstanding_.add(this); }

  [[nodiscard]] QueueReceiver<Result<void>> outcome() const { return outcome_; }

  template <typename Options>
  void attach(Options& options, bool v5) {
    options.context = this;
    if (v5) {
      options.onSuccess5 = &Token::on_success5;
      options.onFailure5 = &Token::on_failure5;
    } else {
      options.onSuccess = &Token::on_success;
      options.onFailure = &Token::on_failure;
    }
  }

 private:
  static void finish(void* context, Result<void> outcome) {
    std::unique_ptr<Token> token(static_cast<Token*>(context));
    token->outstanding_.remove(token.get());
    token->done_.try_send(std::move(outcome));  // a receiver gone means the waiter gave up
  }

  [[nodiscard]] bool lists_filters() const {
    return request_ == Request::Subscribe || request_ == Request::Unsubscribe;
  }

  // A refused subscription or unsubscription, read the same way for both.
  [[nodiscard]] Error filter_refused(std::string reason) const {
    const std::string_view what = request_ == Request::Subscribe ? "Subscription" : "Unsubscription";
    return paho_error(MQTTASYNC_FAILURE, fmt::format("{} refused: {}", what, reason).c_str());
  }

  // The first refused filter among the broker's answers (granted QoS or reason codes).
  [[nodiscard]] Result<void> granted(std::size_t count, const int* codes, int single, bool v5) const {
    for (std::size_t i = 0; i < count; ++i) {
      const int code = count == 1 || codes == nullptr ? single : codes[i];
      if (code >= kSubscriptionRefused) {
        return std::unexpected(filter_refused(v5 ? reason_text(code) : fmt::format("return code 0x{:02X}", code)));
      }
    }
    return {};
  }

  static void on_success(void* context, MQTTAsync_successData* data) {
    const auto* token = static_cast<Token*>(context);
    if (token->connection_ != nullptr) token->connection_->connected();
    Result<void> outcome;
    if (token->request_ == Request::Subscribe && data != nullptr) {
      outcome = token->granted(token->filters_, data->alt.qosList, data->alt.qos, false);
    }
    finish(context, std::move(outcome));
  }
  static void on_success5(void* context, MQTTAsync_successData5* data) {
    const auto* token = static_cast<Token*>(context);
    if (token->receive_maximum_ != nullptr) token->receive_maximum_->store(receive_maximum_of(data));
    if (token->connection_ != nullptr) token->connection_->connected();
    Result<void> outcome;
    if (token->lists_filters() && data != nullptr) {
      const bool subscribe = token->request_ == Request::Subscribe;
      const int count = subscribe ? data->alt.sub.reasonCodeCount : data->alt.unsub.reasonCodeCount;
      const auto* codes =
          reinterpret_cast<const int*>(subscribe ? data->alt.sub.reasonCodes : data->alt.unsub.reasonCodes);
      outcome = token->filters_ == 1 || codes == nullptr
                    ? token->granted(1, nullptr, data->reasonCode, true)
                    : token->granted(static_cast<std::size_t>(count), codes, 0, true);
    }
    finish(context, std::move(outcome));
  }
  static void on_failure(void* context, MQTTAsync_failureData* data) {
    const auto* token = static_cast<Token*>(context);
    if (data == nullptr) return finish(context, std::unexpected(paho_error(MQTTASYNC_FAILURE)));
    // A refused connection reports the broker's CONNACK return code as the code.
    if (token->request_ == Request::Connect && data->code > 0) {
      return finish(context, std::unexpected(paho_error(data->code, connect_refused_text(data->code, false).c_str())));
    }
    finish(context, std::unexpected(paho_error(data->code, data->message)));
  }
  static void on_failure5(void* context, MQTTAsync_failureData5* data) {
    const auto* token = static_cast<Token*>(context);
    if (data == nullptr) return finish(context, std::unexpected(paho_error(MQTTASYNC_FAILURE)));
    // A refused connection reports the CONNACK's reason code as the code.
    const int reason = token->request_ == Request::Connect && data->code > 0 ? data->code : data->reasonCode;
    if (reason < MQTTREASONCODE_UNSPECIFIED_ERROR) {
      return finish(context, std::unexpected(paho_error(data->code, data->message)));
    }
    // The broker answered with a refusal; its reason code says why.
    switch (token->request_) {
      case Request::Publish: return finish(context, std::unexpected(Error::refused(reason, reason_text(reason))));
      case Request::Subscribe:
      case Request::Unsubscribe: return finish(context, std::unexpected(token->filter_refused(reason_text(reason))));
      case Request::Connect:
        return finish(context, std::unexpected(paho_error(data->code, connect_refused_text(reason, true).c_str())));
      case Request::Disconnect: break;
    }
    finish(context, std::unexpected(paho_error(data->code, reason_text(reason).c_str())));
  }

  // What the broker's CONNACK allows in flight; absent, the protocol's maximum.
  static std::size_t receive_maximum_of(MQTTAsync_successData5* data) {
    constexpr std::size_t kProtocolMaximum = 65535;
    if (data == nullptr || MQTTProperties_hasProperty(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM) == 0) {
      return kProtocolMaximum;
    }
    const int announced = MQTTProperties_getNumericValue(&data->properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM);
    return announced > 0 ? static_cast<std::size_t>(announced) : kProtocolMaximum;
  }

  Outstanding& outstanding_;
  Request request_;
  std::size_t filters_;
  ConnectionEnd* connection_;
  std::atomic<std::size_t>* receive_maximum_;
  QueueSender<Result<void>> done_;
  QueueReceiver<Result<void>> outcome_;
};

Outstanding::~Outstanding() {
  for (Token* token : tokens_) delete token;
}

// Starts a request with a fresh token; when the library refuses it at once, no callback
// will come, so the token is freed here. Otherwise it is handed over before the request
// starts, since its callback may run before `start` returns.
template <typename Start>
Result<QueueReceiver<Result<void>>> start_request(Outstanding& outstanding, Request request, std::size_t filters,
                                                  Start start, ConnectionEnd* connection = nullptr,
                                                  std::atomic<std::size_t>* receive_maximum = nullptr) {
  auto token = std::make_unique<Token>(outstanding, request, filters, connection, receive_maximum);
  auto outcome = token->outcome();
  token->hand_over();
  if (const int rc = start(*token); rc != MQTTASYNC_SUCCESS) {
    outstanding.remove(token.get());
    return std::unexpected(request == Request::Publish ? publish_not_taken(rc) : paho_error(rc));
  }
  token.release();  // the library's, until a callback (or the client's end) frees it
  return outcome;
}

asio::awaitable<Result<void>> await_outcome(Result<QueueReceiver<Result<void>>> started) {
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto outcome = co_await started->async_receive(asio::use_awaitable);
  if (!outcome) co_return std::unexpected(Error::channel_error());  // freed unanswered
  co_return std::move(*outcome);
}

// Before the first client: Paho must not initialise OpenSSL itself. Its own start-up
// loads every error string and algorithm name of the library into the heap (about 100
// KiB of private memory that a process without a TLS connection never reads); OpenSSL
// 3 initialises itself, thread-safely, when a TLS connection first needs it.
void leave_openssl_to_itself() {
  static const bool once = [] {
    MQTTAsync_init_options options = MQTTAsync_init_options_initializer;
    options.do_openssl_init = 0;
    MQTTAsync_global_init(&options);
    return true;
  }();
  (void)once;
}

// Owns the library handle.
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (handle_ != nullptr) MQTTAsync_destroy(&handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  MQTTAsync* out() { return &handle_; }
  [[nodiscard]] MQTTAsync get() const { return handle_; }

 private:
  MQTTAsync handle_ = nullptr;
};

// The last will, kept for every connect.
struct Will {
  std::string topic;
  Bytes payload;
  int qos = 1;
  PahoProperties properties;
};

Result<Will> make_will(const LwtMessageConfig& lwt) {
  Attributes attr;
  attr.set_mqtt_qos(static_cast<std::uint8_t>(lwt.qos & 0xFFu));
  auto mapped = mqttv5::to_mqtt(Message(lwt.topic, lwt.payload, std::move(attr)));
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  auto properties = to_paho(mapped->properties);
  if (!properties) return std::unexpected(std::move(properties.error()));
  return Will{std::move(mapped->topic), std::move(mapped->payload), mapped->qos, std::move(*properties)};
}

// The protocol's limits for one PUBLISH packet, checked before the library sees it: the
// topic's two-byte length, no NUL in it (the library would cut it there), and the
// remaining length's range.
Result<void> fits_one_packet(const MqttMessage& message, std::size_t properties_size) {
  if (message.topic.size() > kMaxFieldLength) {
    return std::unexpected(Error::refused(0, fmt::format("Topic of {} bytes is over the protocol's limit of {} bytes",
                                                         message.topic.size(), kMaxFieldLength)));
  }
  if (message.topic.find('\0') != std::string::npos) {
    return std::unexpected(Error::refused(MQTTASYNC_TOPICNAME_TRUNCATED, "Topic holds a NUL character"));
  }
  const std::size_t packet_id = message.qos > 0 ? 2 : 0;
  const std::size_t size = 2 + message.topic.size() + packet_id + properties_size + message.payload.size();
  if (size > kMaxRemainingLength) {
    return std::unexpected(Error::refused(
        0, fmt::format("Packet of {} bytes is over the protocol's limit of {} bytes", size, kMaxRemainingLength)));
  }
  return {};
}

Result<MqttMessage> map_outgoing(Message message, bool v5) {
  return v5 ? mqttv5::to_mqtt(std::move(message)) : mqttv3::to_mqtt(std::move(message));
}

Result<std::optional<Message>> map_incoming(RawItem item) {
  if (std::holds_alternative<EndMarker>(item)) return std::optional<Message>();
  auto message = from_mqtt(std::get<MqttMessage>(std::move(item)));
  if (!message) return std::unexpected(std::move(message.error()));
  return std::optional<Message>(std::move(*message));
}

asio::awaitable<void> consume(RawReceiver stream, QueueSender<InboundItem> inbound) {
  logging::debug(kTarget, "Running MQTT consumer");
  while (true) {
    auto raw = co_await stream.receive();
    if (!raw) co_return;
    InboundItem item{EndMarker{}};
    if (auto* message = std::get_if<MqttMessage>(&*raw)) {
      auto mapped = from_mqtt(std::move(*message));
      if (!mapped) {
        logging::warn(kTarget, "Error converting MQTT message: {}", mapped.error().text());
        continue;
      }
      item = std::move(*mapped);
    }
    if (!inbound.try_send(std::move(item))) {
      logging::warn(kTarget, "Error sending MQTT message to channel: {}", Error::channel_error().text());
    }
  }
}

}  // namespace

// Declared so that the handle goes before the callback context it calls into.
struct MqttClient::Impl {
  std::unique_ptr<CallbackContext> callbacks;
  RawReceiver stream;
  // The Receive Maximum of the last MQTT 5 CONNACK; declared before the handle, since a
  // connect abandoned by its waiter still stores it when the CONNACK comes.
  std::atomic<std::size_t> receive_maximum{MqttClient::kMqtt3PublishLimit};
  // Declared before the handle: what the library still held when it was destroyed goes
  // after it.
  Outstanding outstanding;
  Handle handle;
  std::string uri;
  BrokerAddress broker;
  int version = 0;  // the MQTTVersion of the connect options
  std::optional<std::string> user_name;
  std::optional<std::string> password;
  std::optional<Will> will;
  std::unique_ptr<SslOptions> ssl;
  std::atomic<int> level{0};  // the protocol level requested by the last connect

  [[nodiscard]] bool at_v5() const { return level.load(std::memory_order_acquire) == MQTTVERSION_5; }

  // The stored connect options; the pointers point into this object.
  MQTTAsync_connectOptions connect_options(MQTTAsync_willOptions& will_options) {
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    if (version == MQTTVERSION_5) options = MQTTAsync_connectOptions_initializer5;
    options.MQTTVersion = version;
    options.cleansession = version == MQTTVERSION_5 ? 0 : 1;
    options.cleanstart = version == MQTTVERSION_5 ? 1 : 0;
    options.keepAliveInterval = kKeepAliveSeconds;
    options.connectTimeout = kConnectTimeoutSeconds;
    options.maxInflight = kMaxInflight;
    options.automaticReconnect = 0;
    if (user_name) options.username = user_name->c_str();
    if (password) options.password = password->c_str();
    if (will) {
      will_options.topicName = will->topic.c_str();
      will_options.message = nullptr;
      will_options.payload.len = static_cast<int>(will->payload.size());
      will_options.payload.data = will->payload.data();
      will_options.qos = will->qos;
      will_options.retained = 0;
      options.will = &will_options;
      if (version == MQTTVERSION_5) options.willProperties = will->properties.get();
    }
    if (ssl) options.ssl = const_cast<MQTTAsync_SSLOptions*>(&ssl->native());
    return options;
  }
};

std::string to_mqtt_filter(std::string_view filter) { return filter_to_wire(filter); }

Result<std::unique_ptr<MqttClient>> MqttClient::from_config(Config config) {
  logging::debug(kTarget, "MQTT config: {}", to_string(config));
  if (!config.client_id.empty()) logging::debug(kTarget, "MQTT Client ID: {}", config.client_id);
  if (auto checked = check_texts(config); !checked) return std::unexpected(std::move(checked.error()));
  auto broker = parse_broker_uri(config.uri);
  if (!broker && broker.error().kind() == ErrorKind::UnsupportedFeature) {
    return std::unexpected(std::move(broker.error()));
  }
  auto impl = std::make_unique<Impl>();
  impl->uri = config.uri;

  leave_openssl_to_itself();
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  create.MQTTVersion = MQTTVERSION_5;
  create.sendWhileDisconnected = 0;
  create.maxBufferedMessages = kMaxBufferedMessages;
  create.allowDisconnectedSendAtAnyTime = 0;
  create.deleteOldestMessages = 0;
  create.restoreMessages = 1;
  create.persistQoS0 = 1;
  const int persistence =
      config.persistence == Persistence::File ? MQTTCLIENT_PERSISTENCE_DEFAULT : MQTTCLIENT_PERSISTENCE_NONE;
  if (const int rc = MQTTAsync_createWithOptions(impl->handle.out(), library_uri(config.uri).c_str(),
                                                 config.client_id.c_str(), persistence, nullptr, &create);
      rc != MQTTASYNC_SUCCESS) {
    return std::unexpected(paho_error(rc));  // an unknown scheme, in the library's words
  }
  if (!broker) return std::unexpected(std::move(broker.error()));
  impl->broker = std::move(*broker);

  auto [sender, receiver] = make_raw_stream(kStreamCapacity);
  impl->callbacks = std::make_unique<CallbackContext>(std::move(sender));
  impl->callbacks->attach(impl->handle.get());
  impl->stream = std::move(receiver);
  void* context = impl->callbacks.get();
  if (const int rc = MQTTAsync_setCallbacks(impl->handle.get(), context, &CallbackContext::on_connection_lost,
                                            &CallbackContext::on_message, nullptr);
      rc != MQTTASYNC_SUCCESS) {
    return std::unexpected(paho_error(rc));
  }
  if (const int rc = MQTTAsync_setDisconnected(impl->handle.get(), context, &CallbackContext::on_disconnected);
      rc != MQTTASYNC_SUCCESS) {
    return std::unexpected(paho_error(rc));
  }

  impl->version = config.version >= 3 && config.version <= 5 ? static_cast<int>(config.version) : MQTTVERSION_DEFAULT;
  impl->level.store(impl->version, std::memory_order_release);
  if (config.user_name) {
    logging::debug(kTarget, "User Name: '{}'", *config.user_name);
    impl->user_name = std::move(config.user_name);
  }
  impl->password = std::move(config.password);
  if (config.lwt) {
    auto will = make_will(*config.lwt);
    if (!will) return std::unexpected(std::move(will.error()));
    impl->will = std::move(*will);
  }
  if (config.ssl) {
    logging::debug(kTarget, "SSL/TLS Options: {}", to_string(*config.ssl));
    impl->ssl = std::make_unique<SslOptions>();
    if (auto applied = impl->ssl->apply(*config.ssl); !applied) return std::unexpected(std::move(applied.error()));
  } else if (secure_by_default(config.uri)) {
    logging::debug(kTarget, "Secure URI without an SSL/TLS configuration");
    impl->ssl = std::make_unique<SslOptions>();
    impl->ssl->apply_secure_defaults();
  }
  return std::unique_ptr<MqttClient>(new MqttClient(std::move(impl)));
}

MqttClient::MqttClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttClient::~MqttClient() = default;

std::string MqttClient::fixup_topic(std::string_view topic) const { return topic_to_wire(topic); }

std::string MqttClient::fixup_filter(std::string_view filter) const { return to_mqtt_filter(filter); }

asio::awaitable<Result<void>> MqttClient::connect() {
  Impl& impl = *impl_;
  if (!impl.ssl && needs_tls_options(impl.uri)) co_return std::unexpected(missing_tls_options_error());
  impl.level.store(impl.version, std::memory_order_release);
  ConnectionEnd& connection = impl.callbacks->connection();
  connection.connecting();
  auto started = start_request(
      impl.outstanding, Request::Connect, 0,
      [&](Token& token) {
        MQTTAsync_willOptions will_options = MQTTAsync_willOptions_initializer;
        MQTTAsync_connectOptions options = impl.connect_options(will_options);
        token.attach(options, impl.version == MQTTVERSION_5);
        return MQTTAsync_connect(impl.handle.get(), &options);
      },
      &connection, &impl.receive_maximum);
  auto connected = co_await await_outcome(std::move(started));
  if (connected) (void)co_await set_nodelay_towards(impl.broker);
  co_return connected;
}

asio::awaitable<Result<void>> MqttClient::reconnect() { return connect(); }

asio::awaitable<Result<void>> MqttClient::disconnect() {
  Impl& impl = *impl_;
  auto started = start_request(impl.outstanding, Request::Disconnect, 0, [&](Token& token) {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    if (impl.at_v5()) options = MQTTAsync_disconnectOptions_initializer5;
    token.attach(options, impl.at_v5());
    return MQTTAsync_disconnect(impl.handle.get(), &options);
  });
  co_return co_await await_outcome(std::move(started));
}

asio::awaitable<bool> MqttClient::is_connected() { co_return MQTTAsync_isConnected(impl_->handle.get()) != 0; }

asio::awaitable<Result<void>> MqttClient::publish(Message message) {
  Impl& impl = *impl_;
  const bool v5 = impl.at_v5();
  auto mapped = map_outgoing(std::move(message), v5);
  if (!mapped) co_return std::unexpected(as_refusal(mapped.error()));
  auto properties = to_paho(mapped->properties);
  if (!properties) co_return std::unexpected(as_refusal(properties.error()));
  if (auto fits = fits_one_packet(*mapped, v5 ? properties->wire_size() : 0); !fits) {
    co_return std::unexpected(std::move(fits.error()));
  }
  auto started = start_request(impl.outstanding, Request::Publish, 0, [&](Token& token) {
    MQTTAsync_message out = MQTTAsync_message_initializer;
    out.payload = mapped->payload.data();
    out.payloadlen = static_cast<int>(mapped->payload.size());
    out.qos = mapped->qos;
    out.retained = mapped->retained ? 1 : 0;
    if (v5) out.properties = *properties->get();
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    token.attach(options, v5);
    return MQTTAsync_sendMessage(impl.handle.get(), mapped->topic.c_str(), &out, &options);
  });
  co_return co_await await_outcome(std::move(started));
}

std::size_t MqttClient::publish_limit() const {
  return impl_->at_v5() ? impl_->receive_maximum.load() : kMqtt3PublishLimit;
}

asio::awaitable<Result<void>> MqttClient::subscribe(std::string filter) {
  std::vector<std::string> filters;  // a braced list inside co_await trips GCC 12
  filters.push_back(std::move(filter));
  co_return co_await subscribe_many(std::move(filters));
}

asio::awaitable<Result<void>> MqttClient::subscribe_many(std::vector<std::string> filters) {
  Impl& impl = *impl_;
  const bool v5 = impl.at_v5();
  std::vector<char*> topics;
  for (auto& filter : filters) topics.push_back(filter.data());
  std::vector<int> qos(filters.size(), kSubscribeQos);
  MQTTSubscribe_options subscribe_options = MQTTSubscribe_options_initializer;
  subscribe_options.noLocal = 1;
  subscribe_options.retainAsPublished = 0;
  subscribe_options.retainHandling = 0;
  std::vector<MQTTSubscribe_options> each(filters.size(), subscribe_options);
  auto started = start_request(impl.outstanding, Request::Subscribe, filters.size(), [&](Token& token) {
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    token.attach(options, v5);
    if (filters.size() == 1) {
      if (v5) options.subscribeOptions = subscribe_options;
      return MQTTAsync_subscribe(impl.handle.get(), topics[0], kSubscribeQos, &options);
    }
    if (v5) {
      options.subscribeOptionsCount = static_cast<int>(each.size());
      options.subscribeOptionsList = each.data();
    }
    return MQTTAsync_subscribeMany(impl.handle.get(), static_cast<int>(topics.size()), topics.data(), qos.data(),
                                   &options);
  });
  co_return co_await await_outcome(std::move(started));
}

asio::awaitable<Result<void>> MqttClient::unsubscribe(std::string filter) {
  Impl& impl = *impl_;
  auto started = start_request(impl.outstanding, Request::Unsubscribe, 1, [&](Token& token) {
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    token.attach(options, impl.at_v5());
    return MQTTAsync_unsubscribe(impl.handle.get(), filter.c_str(), &options);
  });
  co_return co_await await_outcome(std::move(started));
}

asio::awaitable<Result<ConsumingReceiver>> MqttClient::start_consuming() {
  auto [sender, receiver] = make_queue<InboundItem>();
  asio::co_spawn(co_await asio::this_coro::executor, consume(impl_->stream, std::move(sender)), asio::detached);
  co_return receiver;
}

asio::awaitable<Result<Message>> MqttClient::receive() {
  auto raw = co_await impl_->stream.receive();
  if (!raw) co_return std::unexpected(Error::channel_error());
  if (std::holds_alternative<EndMarker>(*raw)) co_return std::unexpected(Error::disconnected());
  co_return from_mqtt(std::get<MqttMessage>(std::move(*raw)));
}

Result<std::optional<Message>> MqttClient::try_receive() {
  auto raw = impl_->stream.try_receive();
  if (!raw) return std::unexpected(Error::channel_error());
  if (!*raw) return std::optional<Message>();
  return map_incoming(std::move(**raw));
}

}  // namespace corvane::mqtt

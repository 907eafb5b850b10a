#include "corvane/mqtt/client.hpp"

#include <MQTTAsync.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cctype>
#include <exception>

#include "common/log.hpp"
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

// The scheme of a URL (letter, then letters, digits, "+", "-", "."), lower-cased; none
// when the text is not a URL.
std::optional<std::string> url_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  for (const char c : uri.substr(0, colon)) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(byte)));
  }
  return scheme;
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

// One request's completion: handed to the library as the context of its success and
// failure callbacks, which run on the library's threads. Whichever runs sends the
// outcome to the awaiting coroutine without waiting and frees the token.
class Token {
 public:
  // How many subscriptions the request carries; 0 for every other request. A connect
  // passes where to store the Receive Maximum of an MQTT 5 CONNACK.
  explicit Token(std::size_t subscriptions, std::atomic<std::size_t>* receive_maximum = nullptr)
      : subscriptions_(subscriptions), receive_maximum_(receive_maximum) {
    auto [sender, receiver] = make_queue<Result<void>>();
    done_ = std::move(sender);
    outcome_ = std::move(receiver);
  }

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
    token->done_.try_send(std::move(outcome));  // a receiver gone means the waiter gave up
  }

  [[nodiscard]] Result<void> granted(std::size_t count, const int* codes, int single) const {
    for (std::size_t i = 0; i < count; ++i) {
      const int code = count == 1 || codes == nullptr ? single : codes[i];
      if (code >= kSubscriptionRefused) return std::unexpected(paho_error(MQTTASYNC_FAILURE, "Subscription refused"));
    }
    return {};
  }

  static void on_success(void* context, MQTTAsync_successData* data) {
    const auto* token = static_cast<Token*>(context);
    Result<void> outcome;
    if (token->subscriptions_ > 0 && data != nullptr) {
      outcome = token->granted(token->subscriptions_, data->alt.qosList, data->alt.qos);
    }
    finish(context, std::move(outcome));
  }
  static void on_success5(void* context, MQTTAsync_successData5* data) {
    const auto* token = static_cast<Token*>(context);
    if (token->receive_maximum_ != nullptr) token->receive_maximum_->store(receive_maximum_of(data));
    Result<void> outcome;
    if (token->subscriptions_ > 0 && data != nullptr) {
      const auto* codes = reinterpret_cast<const int*>(data->alt.sub.reasonCodes);
      outcome = token->subscriptions_ == 1 || codes == nullptr
                    ? token->granted(1, nullptr, data->reasonCode)
                    : token->granted(static_cast<std::size_t>(data->alt.sub.reasonCodeCount), codes, 0);
    }
    finish(context, std::move(outcome));
  }
  static void on_failure(void* context, MQTTAsync_failureData* data) {
    finish(context,
           std::unexpected(data == nullptr ? paho_error(MQTTASYNC_FAILURE) : paho_error(data->code, data->message)));
  }
  static void on_failure5(void* context, MQTTAsync_failureData5* data) {
    if (data == nullptr) return finish(context, std::unexpected(paho_error(MQTTASYNC_FAILURE)));
    const char* text = data->message;
    if ((text == nullptr || *text == '\0') && data->reasonCode != MQTTREASONCODE_SUCCESS) {
      text = MQTTReasonCode_toString(data->reasonCode);
    }
    finish(context, std::unexpected(paho_error(data->code, text)));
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

  std::size_t subscriptions_;
  std::atomic<std::size_t>* receive_maximum_;
  QueueSender<Result<void>> done_;
  QueueReceiver<Result<void>> outcome_;
};

// Starts a request with a fresh token; when the library refuses it at once, no callback
// will come, so the token is freed here.
template <typename Start>
Result<QueueReceiver<Result<void>>> start_request(std::size_t subscriptions, Start start,
                                                  std::atomic<std::size_t>* receive_maximum = nullptr) {
  auto token = std::make_unique<Token>(subscriptions, receive_maximum);
  auto outcome = token->outcome();
  if (const int rc = start(*token); rc != MQTTASYNC_SUCCESS) return std::unexpected(paho_error(rc));
  token.release();  // now the library's, until a callback frees it
  return outcome;
}

asio::awaitable<Result<void>> await_outcome(Result<QueueReceiver<Result<void>>> started) {
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto outcome = co_await started->async_receive(asio::use_awaitable);
  if (!outcome) co_return std::unexpected(Error::channel_error());  // freed unanswered
  co_return std::move(*outcome);
}

// What the library's connection callbacks see: the sending side of the stream. Lives
// until the library handle is destroyed.
class CallbackContext {
 public:
  explicit CallbackContext(RawSender stream) : stream_(std::move(stream)) {}

  // The next connection may end once, with one end marker, however many callbacks
  // report that end.
  void arm() { open_.store(true, std::memory_order_release); }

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
    static_cast<CallbackContext*>(context)->end();
  }

  static void on_disconnected(void* context, MQTTProperties* /*properties*/, MQTTReasonCodes reason) {
    logging::debug(kTarget, "MQTT broker disconnected: {}", MQTTReasonCode_toString(reason));
    static_cast<CallbackContext*>(context)->end();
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

  void end() {
    if (open_.exchange(false, std::memory_order_acq_rel)) static_cast<void>(stream_.push(RawItem(EndMarker{})));
  }

  RawSender stream_;
  std::atomic<bool> open_{false};
};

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
  Handle handle;
  std::string uri;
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
  auto impl = std::make_unique<Impl>();
  impl->uri = config.uri;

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
    return std::unexpected(paho_error(rc));
  }

  auto [sender, receiver] = make_raw_stream(kStreamCapacity);
  impl->callbacks = std::make_unique<CallbackContext>(std::move(sender));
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
  } else {
    const auto scheme = url_scheme(config.uri);
    if (!scheme) return std::unexpected(Error::bad_url());
    if (*scheme == "ssl" || *scheme == "wss" || *scheme == "mqtts") {
      logging::debug(kTarget, "Secure URI without an SSL/TLS configuration");
      impl->ssl = std::make_unique<SslOptions>();
      impl->ssl->apply_secure_defaults();
    }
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
  impl.callbacks->arm();
  auto started = start_request(
      0,
      [&](Token& token) {
        MQTTAsync_willOptions will_options = MQTTAsync_willOptions_initializer;
        MQTTAsync_connectOptions options = impl.connect_options(will_options);
        token.attach(options, impl.version == MQTTVERSION_5);
        return MQTTAsync_connect(impl.handle.get(), &options);
      },
      &impl.receive_maximum);
  auto connected = co_await await_outcome(std::move(started));
  if (connected) {
    if (const auto broker = broker_address(impl.uri)) set_nodelay_towards(*broker);
  }
  co_return connected;
}

asio::awaitable<Result<void>> MqttClient::reconnect() { return connect(); }

asio::awaitable<Result<void>> MqttClient::disconnect() {
  Impl& impl = *impl_;
  auto started = start_request(0, [&](Token& token) {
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
  if (!mapped) co_return std::unexpected(std::move(mapped.error()));
  auto properties = to_paho(mapped->properties);
  if (!properties) co_return std::unexpected(std::move(properties.error()));
  auto started = start_request(0, [&](Token& token) {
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
  auto started = start_request(filters.size(), [&](Token& token) {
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
  auto started = start_request(0, [&](Token& token) {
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

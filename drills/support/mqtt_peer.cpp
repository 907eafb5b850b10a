/*
 * Wraps a Paho asynchronous MQTT 5 client. The constructor creates, connects and subscribes it,
 * blocking on an Outcome for each acknowledged operation, and the destructor disconnects and
 * destroys it. Paho's threads call arrived, which copies each message into the peer's state under
 * mutex_ and wakes cv_. The wait functions block on cv_ with a bound, and the readers copy out
 * under the same lock. send and request only hand messages to Paho and report whether it accepted
 * them.
 */
#include "support/mqtt_peer.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <stdexcept>

namespace drill {
namespace {

// The outcome of one acknowledged Paho operation (connect, subscribe, disconnect),
// waited for with a bound. It lives until the client is destroyed, so a callback that
// comes after its wait gave up still finds it.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until a callback answers; true on success, false on failure.
  std::optional<bool> success;

  void set(bool value) {
    {
      std::lock_guard lock(mutex);
      success = value;
    }
    cv.notify_all();
  }
  // False on failure and when nothing came within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [this] { return success.has_value(); });
    // A wait that times out with no answer reads as failure, the same as an explicit failure.
    return success.value_or(false);
  }
  static void on_success(void* context, MQTTAsync_successData5* /*data*/) { static_cast<Outcome*>(context)->set(true); }
  static void on_failure(void* context, MQTTAsync_failureData5* /*data*/) {
    static_cast<Outcome*>(context)->set(false);
  }
};

// Outcomes outlive every client that might still call into them: they are kept for the
// life of the process (a drill makes a handful).
Outcome& new_outcome() {
  static std::mutex mutex;
  // A deque is used because emplace_back never moves existing elements, so references handed out
  // earlier stay valid while later outcomes are added. The mutex guards concurrent callers.
  static std::deque<Outcome> outcomes;
  std::lock_guard lock(mutex);
  return outcomes.emplace_back();
}

void add_binary_property(MQTTProperties& properties, MQTTPropertyCodes code, const std::string& value) {
  MQTTProperty property{};
  property.identifier = code;
  // The property only points into `value`. The const_cast is needed because Paho's field is a
  // plain char pointer.
  property.value.data.data = const_cast<char*>(value.data());
  property.value.data.len = static_cast<int>(value.size());
  MQTTProperties_add(&properties, &property);
}

void add_user_property(MQTTProperties& properties, const std::string& name, const std::string& value) {
  MQTTProperty property{};
  property.identifier = MQTTPROPERTY_CODE_USER_PROPERTY;
  property.value.data.data = const_cast<char*>(name.data());
  property.value.data.len = static_cast<int>(name.size());
  property.value.value.data = const_cast<char*>(value.data());
  property.value.value.len = static_cast<int>(value.size());
  MQTTProperties_add(&properties, &property);
}

// The text is built from the stored length, not from a terminator.
std::string text_of(const MQTTLenString& data) { return {data.data, static_cast<std::size_t>(data.len)}; }

}  // namespace

MqttPeer::MqttPeer(MqttPeerOptions options) : options_(std::move(options)) {
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  // With sendWhileDisconnected off, a send while the connection is down is refused at once, and
  // send reports false.
  create.sendWhileDisconnected = 0;
  create.maxBufferedMessages = options_.max_buffered;
  if (MQTTAsync_createWithOptions(&client_, options_.uri.c_str(), options_.client_id.c_str(),
                                  MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create) != MQTTASYNC_SUCCESS) {
    throw std::runtime_error("mqtt peer: cannot create a client for " + options_.uri);
  }
  // The peer itself is the callback context, so arrived and connection_lost cast it back. No
  // delivery-complete callback is set.
  MQTTAsync_setCallbacks(client_, this, &MqttPeer::connection_lost, &MqttPeer::arrived, nullptr);
  try {
    auto& connected = new_outcome();
    MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer5;
    connect.cleanstart = 1;
    connect.keepAliveInterval = 30;
    // Paho takes whole seconds here: a 10000 ms wait_limit gives 10, and anything under 1000 ms
    // gives 1 instead of 0.
    connect.connectTimeout = static_cast<int>(std::max<long>(1, options_.wait_limit.count() / 1000));
    connect.context = &connected;
    connect.onSuccess5 = &Outcome::on_success;
    connect.onFailure5 = &Outcome::on_failure;
    if (MQTTAsync_connect(client_, &connect) != MQTTASYNC_SUCCESS || !connected.wait(options_.wait_limit)) {
      throw std::runtime_error(fmt::format("mqtt peer {}: cannot connect to {}", options_.client_id, options_.uri));
    }
    // Filters are subscribed in order. The first that fails throws, and the rest are left
    // unsubscribed.
    for (const auto& filter : options_.filters) subscribe(filter);
  } catch (...) {
    // No destructor runs for a constructor that throws, so the client is destroyed here before
    // rethrowing.
    MQTTAsync_destroy(&client_);
    throw;
  }
}

MqttPeer::~MqttPeer() {
  auto& disconnected = new_outcome();
  MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer5;
  // Paho gets 1 s to finish the disconnect, and the peer waits at most 3 s for its answer. The
  // result is ignored, and the client is destroyed either way.
  disconnect.timeout = 1000;
  disconnect.context = &disconnected;
  disconnect.onSuccess5 = &Outcome::on_success;
  disconnect.onFailure5 = [](void* context, MQTTAsync_failureData5*) { static_cast<Outcome*>(context)->set(false); };
  if (MQTTAsync_disconnect(client_, &disconnect) == MQTTASYNC_SUCCESS) (void)disconnected.wait(std::chrono::seconds(3));
  MQTTAsync_destroy(&client_);
}

void MqttPeer::subscribe(const std::string& filter) {
  auto& subscribed = new_outcome();
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.context = &subscribed;
  response.onSuccess5 = &Outcome::on_success;
  response.onFailure5 = &Outcome::on_failure;
  // The subscription is at QoS 1. The Outcome is set by Paho's success or failure callback, and
  // both an immediate refusal and a wait past wait_limit throw.
  if (MQTTAsync_subscribe(client_, filter.c_str(), 1, &response) != MQTTASYNC_SUCCESS ||
      !subscribed.wait(options_.wait_limit)) {
    throw std::runtime_error(fmt::format("mqtt peer {}: cannot subscribe to {}", options_.client_id, filter));
  }
}

bool MqttPeer::send(const MqttOutgoing& outgoing) {
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = const_cast<char*>(outgoing.payload.data());
  message.payloadlen = static_cast<int>(outgoing.payload.size());
  message.qos = outgoing.qos;
  message.retained = outgoing.retain ? 1 : 0;
  if (outgoing.response_topic) {
    add_binary_property(message.properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC, *outgoing.response_topic);
  }
  if (outgoing.correlation) {
    add_binary_property(message.properties, MQTTPROPERTY_CODE_CORRELATION_DATA, *outgoing.correlation);
  }
  if (outgoing.content_type) {
    add_binary_property(message.properties, MQTTPROPERTY_CODE_CONTENT_TYPE, *outgoing.content_type);
  }
  for (const auto& [name, value] : outgoing.user) add_user_property(message.properties, name, value);
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  // No callbacks are set in these response options, so the result only says whether Paho queued
  // the message, not whether it was delivered.
  const int sent = MQTTAsync_sendMessage(client_, outgoing.topic.c_str(), &message, &options);
  // The property list built above is freed once sendMessage has returned, whatever it returned.
  MQTTProperties_free(&message.properties);
  return sent == MQTTASYNC_SUCCESS;
}

bool MqttPeer::request(const std::string& topic, const std::string& response_topic, const std::string& correlation,
                       const std::string& payload) {
  MqttOutgoing message;
  message.topic = topic;
  message.payload = payload;
  // The message goes at QoS 0 and not retained, the MqttOutgoing defaults.
  message.response_topic = response_topic;
  message.correlation = correlation;
  return send(message);
}

int MqttPeer::arrived(void* context, char* topic, int topic_length, MQTTAsync_message* message) {
  auto* self = static_cast<MqttPeer*>(context);
  MqttReceived received;
  received.at = Clock::now();
  // A length of 0 means the topic is read up to its terminating NUL.
  received.topic = topic_length > 0 ? std::string(topic, static_cast<std::size_t>(topic_length)) : std::string(topic);
  received.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  received.retained = message->retained != 0;
  for (int i = 0; i < message->properties.count; ++i) {
    const auto& property = message->properties.array[i];
    // If several correlation properties came, the last one wins. A repeated user property name
    // also keeps its last value.
    if (property.identifier == MQTTPROPERTY_CODE_CORRELATION_DATA) received.correlation = text_of(property.value.data);
    if (property.identifier == MQTTPROPERTY_CODE_USER_PROPERTY) {
      received.user.insert_or_assign(text_of(property.value.data), text_of(property.value.value));
    }
  }
  // Both Paho allocations are freed here, and returning 1 tells Paho the message was handled.
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  {
    std::lock_guard lock(self->mutex_);
    // received_ counts every message, and correlations_ grows only for non-empty correlation data.
    // messages_ grows only when keep_messages is set, so wait_for_replies still works with keeping
    // turned off.
    ++self->received_;
    if (!received.correlation.empty()) self->correlations_.push_back(received.correlation);
    if (self->options_.keep_messages) self->messages_.push_back(std::move(received));
  }
  self->cv_.notify_all();
  return 1;
}

void MqttPeer::connection_lost(void* context, char* cause) {
  // Only the atomic flag is set here, because this runs on a Paho thread without the peer's lock.
  static_cast<MqttPeer*>(context)->lost_ = true;
  if (cause != nullptr) MQTTAsync_free(cause);
}

std::optional<MqttReceived> MqttPeer::wait_for(Clock::time_point since,
                                               const std::function<bool(const MqttReceived&)>& match,
                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<MqttReceived> found;
  // The scan restarts from the oldest message on each wake and takes the first match in arrival
  // order. wait_for checks once more at the limit, so a late match is still returned. With
  // keep_messages off, nothing is kept and this always ends empty.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& message : messages_) {
      if (message.at >= since && match(message)) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool MqttPeer::wait_until(const std::function<bool(const std::vector<MqttReceived>&)>& done,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so it must not call back into this peer.
  return cv_.wait_for(lock, limit, [&] { return done(messages_); });
}

bool MqttPeer::wait_for_replies(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return correlations_.size() >= count; });
}

std::vector<MqttReceived> MqttPeer::since(Clock::time_point start) const {
  std::lock_guard lock(mutex_);
  std::vector<MqttReceived> out;
  for (const auto& message : messages_) {
    if (message.at >= start) out.push_back(message);
  }
  return out;
}

std::vector<MqttReceived> MqttPeer::next(std::size_t& cursor) const {
  std::lock_guard lock(mutex_);
  std::vector<MqttReceived> out;
  // The cursor ends at the current size: with cursor 3 and 5 messages kept, messages 3 and 4 are
  // returned and the cursor becomes 5. A cursor past the end returns nothing and is left as it
  // was.
  for (; cursor < messages_.size(); ++cursor) out.push_back(messages_[cursor]);
  return out;
}

std::vector<std::string> MqttPeer::correlations() const {
  std::lock_guard lock(mutex_);
  return correlations_;
}

std::size_t MqttPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace drill

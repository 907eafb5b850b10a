#pragma once
// An MQTT 5 client of its own for benchmarks and tests (Paho C, header only: whoever
// includes it links paho-mqtt3as): subscribes to events/#, raw/# and
// replies/#, keeps every message with its arrival time, and sends requests with a
// response topic and correlation data.

#include <MQTTAsync.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Received {
  Clock::time_point at;
  std::string topic;
  std::string payload;
};

// An MQTT 5 client of its own (Paho C): subscribes to events/# and raw/#, keeps every
// message with its arrival time, and sends requests.
class Subscriber {
 public:
  explicit Subscriber(const std::string& uri, const std::string& client_id = "bench-subscriber") {
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    create.maxBufferedMessages = kMaxBuffered;  // room for a pipelined burst of requests
    MQTTAsync_createWithOptions(&client_, uri.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                &create);
    MQTTAsync_setCallbacks(client_, this, nullptr, &Subscriber::arrived, nullptr);
    std::promise<bool> done;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.context = &done;
    options.onSuccess5 = [](void* c, MQTTAsync_successData5*) { static_cast<std::promise<bool>*>(c)->set_value(true); };
    options.onFailure5 = [](void* c, MQTTAsync_failureData5*) {
      static_cast<std::promise<bool>*>(c)->set_value(false);
    };
    // A request the library refuses at once gets no callback: only its return tells.
    if (MQTTAsync_connect(client_, &options) != MQTTASYNC_SUCCESS || !outcome(done, "connect")) {
      give_up("subscriber cannot connect");
    }
    for (const char* filter : {"events/#", "raw/#", "replies/#"}) {
      std::promise<bool> subscribed;
      MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
      response.context = &subscribed;
      response.onSuccess5 = [](void* c, MQTTAsync_successData5*) {
        static_cast<std::promise<bool>*>(c)->set_value(true);
      };
      response.onFailure5 = [](void* c, MQTTAsync_failureData5*) {
        static_cast<std::promise<bool>*>(c)->set_value(false);
      };
      if (MQTTAsync_subscribe(client_, filter, 1, &response) != MQTTASYNC_SUCCESS ||
          !outcome(subscribed, "subscribe")) {
        give_up(std::string("subscriber cannot subscribe to ") + filter);
      }
    }
  }
  ~Subscriber() { MQTTAsync_destroy(&client_); }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The first message after `since` that `match` accepts, or nothing after `limit`.
  std::optional<Received> wait_for(Clock::time_point since, const std::function<bool(const Received&)>& match,
                                   std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Received> found;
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

  std::vector<Received> since(Clock::time_point start) {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& message : messages_) {
      if (message.at >= start) out.push_back(message);
    }
    return out;
  }

  // Sends a request without waiting; false when the library refused it. At QoS 0 a
  // pipelined burst is not held back by the broker's in-flight limit on our side.
  bool request(const std::string& topic, int id, int qos = 1) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.qos = qos;
    MQTTProperty response{};
    response.identifier = MQTTPROPERTY_CODE_RESPONSE_TOPIC;
    response.value.data.data = const_cast<char*>("replies/bench");
    response.value.data.len = 13;
    const auto correlation = std::to_string(id);
    MQTTProperty data{};
    data.identifier = MQTTPROPERTY_CODE_CORRELATION_DATA;
    data.value.data.data = const_cast<char*>(correlation.c_str());
    data.value.data.len = static_cast<int>(correlation.size());
    MQTTProperties_add(&message.properties, &response);
    MQTTProperties_add(&message.properties, &data);
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    const int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &message, &options);
    MQTTProperties_free(&message.properties);
    return rc == MQTTASYNC_SUCCESS;
  }

 private:
  static constexpr int kMaxBuffered = 10000;

  static int arrived(void* context, char* topic, int topic_length, MQTTAsync_message* message) {
    auto* self = static_cast<Subscriber*>(context);
    Received received{
        Clock::now(),
        topic_length > 0 ? std::string(topic, static_cast<std::size_t>(topic_length)) : std::string(topic),
        std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen))};
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    {
      std::lock_guard lock(self->mutex_);
      self->messages_.push_back(std::move(received));
    }
    self->cv_.notify_all();
    return 1;
  }

  // The outcome of a request within 10 s; false when none came.
  static bool outcome(std::promise<bool>& promise, std::string_view what) {
    auto future = promise.get_future();
    if (future.wait_for(10s) == std::future_status::ready) return future.get();
    fmt::print(stderr, "bench: no answer to the subscriber's {} within 10 s\n", what);
    return false;
  }

  // Destroying the client first frees its pending requests, so no late callback
  // reaches a promise that is gone.
  [[noreturn]] void give_up(const std::string& why) {
    MQTTAsync_destroy(&client_);
    throw std::runtime_error(why);
  }

  MQTTAsync client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> messages_;
};

}  // namespace test_support

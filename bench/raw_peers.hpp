#pragma once
// The raw anchors our benchmarks run beside: peers written straight against the
// libraries we build on, as a program without corvane would write them.
//  - ZmqRequester / ZmqEcho: cppzmq through a hub (PUSH to its pull socket, SUB on its
//    pub socket), three frames per message as on the local bus.
//  - RawPaho: a Paho C (MQTTAsync) MQTT 5 client whose calls may be waited on, with a
//    hook for each arrived message that runs on Paho's callback thread.
// Header only; whoever includes it links cppzmq, paho-mqtt3as and test_support.

#include <MQTTAsync.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "test_support/sockets.hpp"

namespace bench {

// Sends requests with reply-to replies/bench and waits for each reply, on one thread.
class ZmqRequester {
 public:
  ZmqRequester(const std::string& push_uri, const std::string& sub_uri, std::string topic) : topic_(std::move(topic)) {
    push_.set(zmq::sockopt::linger, 0);
    push_.connect(push_uri);
    sub_.set(zmq::sockopt::subscribe, "replies/bench");
    sub_.set(zmq::sockopt::rcvtimeo, 5);
    sub_.connect(sub_uri);
    // Until one reply arrives, both ends may not have their subscriptions at the hub.
    while (!call()) {
    }
    while (receive() != 0) {
    }
    sub_.set(zmq::sockopt::rcvtimeo, 5000);
  }

  // One request on the requester's topic, or on `topic`, and its reply; false when
  // none came.
  bool call() { return call(topic_); }
  bool call(std::string_view topic) {
    const std::string attributes = R"({"timestamp":1700000000.123456,"content-type":"application/json",)"
                                   R"("reply-to":"replies/bench","correlation-id":")" +
                                   std::to_string(++sent_) + "\"}";
    push_.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    push_.send(zmq::buffer(std::string_view()), zmq::send_flags::sndmore);
    push_.send(zmq::buffer(attributes), zmq::send_flags::none);
    return receive() == 3;
  }

 private:
  int receive() {
    zmq::message_t frame;
    int frames = 0;
    while (sub_.recv(frame)) {
      ++frames;
      if (!frame.more()) break;
    }
    return frames;
  }

  std::string topic_;
  zmq::context_t context_;
  zmq::socket_t push_{context_, zmq::socket_type::push};
  zmq::socket_t sub_{context_, zmq::socket_type::sub};
  int sent_ = 0;
};

// Answers every message on "echo/" with its payload and attributes on replies/bench,
// receiving and sending on one thread.
class ZmqEcho {
 public:
  ZmqEcho(const std::string& push_uri, const std::string& sub_uri) {
    thread_ = std::thread([this, push_uri, sub_uri] {
      zmq::socket_t sub(context_, zmq::socket_type::sub);
      sub.set(zmq::sockopt::subscribe, "echo/");
      sub.set(zmq::sockopt::rcvtimeo, 20);
      sub.connect(sub_uri);
      zmq::socket_t push(context_, zmq::socket_type::push);
      push.set(zmq::sockopt::linger, 0);
      push.connect(push_uri);
      while (!stop_) {
        std::vector<zmq::message_t> frames;
        zmq::message_t frame;
        while (sub.recv(frame)) {
          const bool more = frame.more();
          frames.push_back(std::move(frame));
          if (!more) break;
        }
        if (frames.size() != 3) continue;
        push.send(zmq::buffer(std::string_view("replies/bench")), zmq::send_flags::sndmore);
        push.send(frames[1], zmq::send_flags::sndmore);
        push.send(frames[2], zmq::send_flags::none);
      }
    });
  }
  ~ZmqEcho() {
    stop_ = true;
    thread_.join();
  }
  ZmqEcho(const ZmqEcho&) = delete;
  ZmqEcho& operator=(const ZmqEcho&) = delete;

 private:
  zmq::context_t context_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// TCP_NODELAY on every socket of this process connected to `port` on the loopback.
inline void set_nodelay_to_port(std::uint16_t port, int value) {
  for (const int fd : test_support::sockets_to_port(port)) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
  }
}

// A raw Paho C client (MQTT 5): connect, subscribe and publish with completion waited
// on a condition variable; arrived messages counted, each first shown to on_message.
class RawPaho {
 public:
  // What a request carries for its reply, or a reply for its request (MQTT 5
  // properties; an empty topic is left out).
  struct ReplyTo {
    std::string_view topic;
    std::string_view correlation;
  };

  explicit RawPaho(const std::string& uri) {
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    MQTTAsync_createWithOptions(&handle_, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    MQTTAsync_setCallbacks(handle_, this, nullptr, &RawPaho::arrived, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer5;
    options.cleanstart = 1;
    options.keepAliveInterval = 30;
    options.onSuccess5 = &RawPaho::done;
    options.onFailure5 = &RawPaho::failed;
    options.context = this;
    start_and_wait([&] { return MQTTAsync_connect(handle_, &options); });
  }
  ~RawPaho() {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer5;
    options.onSuccess5 = &RawPaho::done;
    options.onFailure5 = &RawPaho::failed;
    options.context = this;
    start_and_wait([&] { return MQTTAsync_disconnect(handle_, &options); });
    MQTTAsync_destroy(&handle_);
  }
  RawPaho(const RawPaho&) = delete;
  RawPaho& operator=(const RawPaho&) = delete;

  void subscribe(const char* filter, int qos = 1) {
    MQTTAsync_responseOptions options = response();
    options.subscribeOptions.noLocal = 1;
    start_and_wait([&] { return MQTTAsync_subscribe(handle_, filter, qos, &options); });
  }
  // Sends without waiting when `wait` is false (from a callback).
  void publish(const char* topic, std::string_view payload, int qos, bool wait,
               std::optional<ReplyTo> reply_to = std::nullopt) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.qos = qos;
    if (reply_to && !reply_to->topic.empty()) {
      add_property(message.properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC, reply_to->topic);
    }
    if (reply_to) add_property(message.properties, MQTTPROPERTY_CODE_CORRELATION_DATA, reply_to->correlation);
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    if (wait) {
      options = response();
      start_and_wait([&] { return MQTTAsync_sendMessage(handle_, topic, &message, &options); });
    } else {
      MQTTAsync_sendMessage(handle_, topic, &message, &options);
    }
    MQTTProperties_free(&message.properties);
  }
  // Waits until `count` messages have arrived in all.
  void wait_arrived(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  // As wait_arrived, at most `limit`; false when they did not all come.
  bool wait_arrived_for(std::uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  [[nodiscard]] std::uint64_t arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // The text of a binary property of an arrived message; empty when it has none.
  static std::string_view property(const MQTTAsync_message& message, MQTTPropertyCodes code) {
    auto* found = MQTTProperties_getProperty(const_cast<MQTTProperties*>(&message.properties), code);
    if (found == nullptr) return {};
    return {found->value.data.data, static_cast<std::size_t>(found->value.data.len)};
  }

  std::function<void(RawPaho&, const MQTTAsync_message&)> on_message;

 private:
  static void add_property(MQTTProperties& properties, MQTTPropertyCodes code, std::string_view value) {
    MQTTProperty property{};
    property.identifier = code;
    property.value.data.data = const_cast<char*>(value.data());
    property.value.data.len = static_cast<int>(value.size());
    MQTTProperties_add(&properties, &property);
  }
  MQTTAsync_responseOptions response() {
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess5 = &RawPaho::done;
    options.onFailure5 = &RawPaho::failed;
    options.context = this;
    return options;
  }
  template <typename Start>
  void start_and_wait(Start start) {
    std::unique_lock lock(mutex_);
    const auto target = ++started_;
    lock.unlock();
    if (start() != MQTTASYNC_SUCCESS) throw std::runtime_error("paho refused");
    lock.lock();
    changed_.wait(lock, [&] { return completed_ >= target; });
  }
  static void done(void* context, MQTTAsync_successData5*) { static_cast<RawPaho*>(context)->complete(); }
  static void failed(void* context, MQTTAsync_failureData5*) { static_cast<RawPaho*>(context)->complete(); }
  void complete() {
    std::lock_guard lock(mutex_);
    ++completed_;
    changed_.notify_all();
  }
  static int arrived(void* context, char* topic, int, MQTTAsync_message* message) {
    auto* self = static_cast<RawPaho*>(context);
    if (self->on_message) self->on_message(*self, *message);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    std::lock_guard lock(self->mutex_);
    ++self->arrived_;
    self->changed_.notify_all();
    return 1;
  }

  MQTTAsync handle_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t started_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t arrived_ = 0;
};

}  // namespace bench

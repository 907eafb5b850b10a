#pragma once
// An MQTT 5 peer of the service for the drills (Paho C, asynchronous API): it subscribes,
// keeps every message it receives with its arrival time, and sends requests and raw
// messages at rate. Every wait is bounded; a connect or subscribe that fails or takes
// too long throws std::runtime_error, so a drill ends with figures instead of hanging.
//
// Threads: Paho calls `arrived` and the delivery callbacks on its own threads; they
// only copy what they got under the peer's lock. Everything else may be called from any
// thread.

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drill {

using Clock = std::chrono::steady_clock;

struct MqttReceived {
  Clock::time_point at;
  std::string topic;
  std::string payload;
  bool retained = false;
  std::string correlation;  // the correlation data, empty when none came
  std::map<std::string, std::string> user;
};

// One outgoing message; empty optional texts are left out.
struct MqttOutgoing {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  std::optional<std::string> response_topic;
  std::optional<std::string> correlation;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> user;
};

struct MqttPeerOptions {
  std::string uri;
  std::string client_id;
  std::vector<std::string> filters;  // subscribed at QoS 1 before the constructor returns
  // False: messages are counted and their correlations recorded, but not kept.
  bool keep_messages = true;
  std::chrono::milliseconds wait_limit = std::chrono::seconds(10);
  // Paho's own queue of messages not yet sent; past it a send is refused.
  int max_buffered = 100000;
};

class MqttPeer {
 public:
  // Connected and subscribed on return; throws std::runtime_error otherwise.
  explicit MqttPeer(MqttPeerOptions options);
  // Disconnects (bounded) and releases the client.
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // Queues a message with Paho without waiting for it to go out; false when Paho
  // refuses it (not connected, its buffer full).
  bool send(const MqttOutgoing& message);
  // A request: `payload` on `topic` with a response topic and correlation data.
  bool request(const std::string& topic, const std::string& response_topic, const std::string& correlation,
               const std::string& payload = "");

  // The first message received at or after `since` that `match` accepts, or nothing
  // after `limit`.
  std::optional<MqttReceived> wait_for(Clock::time_point since, const std::function<bool(const MqttReceived&)>& match,
                                       std::chrono::milliseconds limit);
  // Waits (bounded) until `done` holds for the messages kept so far.
  bool wait_until(const std::function<bool(const std::vector<MqttReceived>&)>& done, std::chrono::milliseconds limit);
  // Waits (bounded) until at least `count` messages with correlation data arrived.
  bool wait_for_replies(std::size_t count, std::chrono::milliseconds limit);

  // The messages kept, from `since` on.
  [[nodiscard]] std::vector<MqttReceived> since(Clock::time_point since) const;
  // The messages kept after the first `cursor` ones; `cursor` moves past them.
  [[nodiscard]] std::vector<MqttReceived> next(std::size_t& cursor) const;
  // Correlation data of every message that carried some, in arrival order.
  [[nodiscard]] std::vector<std::string> correlations() const;
  [[nodiscard]] std::size_t received() const;
  // Whether the connection to the broker was lost since the constructor returned.
  [[nodiscard]] bool lost() const { return lost_.load(); }

 private:
  static int arrived(void* context, char* topic, int topic_length, MQTTAsync_message* message);
  static void connection_lost(void* context, char* cause);
  void subscribe(const std::string& filter);

  MqttPeerOptions options_;
  MQTTAsync client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<MqttReceived> messages_;
  std::vector<std::string> correlations_;
  std::size_t received_ = 0;
  std::atomic<bool> lost_{false};
};

}  // namespace drill

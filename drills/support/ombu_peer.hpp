#pragma once
// A peer of the service on the local bus for the drills: raw ZeroMQ sockets at the
// hub, as any foreign participant has them. It pushes three-frame messages (topic,
// payload, attributes JSON) and keeps what arrives on its subscription, with the
// correlation id and code of each reply.
//
// Threads: `send` belongs to one thread at a time (the PUSH socket is not thread-safe);
// a receiver thread of the peer's own owns the SUB socket. The readers may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace drill {

struct OmbuReply {
  std::string topic;
  std::string correlation;   // empty when the attributes had none
  std::optional<long> code;  // the reply's code (from its status), when it had one
};

class OmbuPeer {
 public:
  // Connects to the hub and subscribes to `prefix`; ready when the subscription is seen
  // to work (a probe on it comes back) or throws std::runtime_error after 10 s.
  OmbuPeer(const std::string& push_uri, const std::string& sub_uri, std::string prefix);
  // Stops and joins the receiver thread.
  ~OmbuPeer();
  OmbuPeer(const OmbuPeer&) = delete;
  OmbuPeer& operator=(const OmbuPeer&) = delete;

  // Pushes one message whose third frame is `attributes` as it stands; false when the
  // hub does not take it within 100 ms.
  bool send(const std::string& topic, const std::string& payload, const std::string& attributes);

  // Attributes JSON with a fresh timestamp and the given content type, and the other
  // keys when given.
  [[nodiscard]] static std::string attributes(const std::string& content_type,
                                              const std::optional<std::string>& reply_to,
                                              const std::optional<std::string>& correlation,
                                              const std::optional<std::string>& content_encoding = std::nullopt);

  // Waits (bounded) until at least `count` replies with a correlation id arrived.
  bool wait_for_replies(std::size_t count, std::chrono::milliseconds limit);
  [[nodiscard]] std::vector<OmbuReply> replies() const;
  [[nodiscard]] std::size_t reply_count() const;

 private:
  void receive_loop(zmq::socket_t sub);

  zmq::context_t context_;
  zmq::socket_t push_;
  std::string prefix_;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<OmbuReply> replies_;
  std::size_t probes_ = 0;
  std::thread receiver_;
};

}  // namespace drill

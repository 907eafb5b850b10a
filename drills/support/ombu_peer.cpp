/*
 * Pushes three-frame messages (topic, payload, attributes JSON) to the hub on the caller's thread.
 * A receiver thread owns the SUB socket and files each arriving message under mutex_, counting
 * probes apart from replies. The constructor starts that thread, then pushes probes on the
 * subscribed prefix until one comes back. The destructor clears running_ and joins the thread.
 */
#include "support/ombu_peer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "test_support/frames.hpp"

namespace drill {
namespace {

constexpr int kPollMs = 50;
// Probes go to prefix_ plus this suffix, a topic inside the subscription, so the hub sends them
// back to this peer.
const std::string kProbeSuffix = "probe";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

OmbuPeer::OmbuPeer(const std::string& push_uri, const std::string& sub_uri, std::string prefix)
    : push_(context_, zmq::socket_type::push), prefix_(std::move(prefix)) {
  push_.set(zmq::sockopt::linger, 0);
  push_.set(zmq::sockopt::sndtimeo, 100);
  push_.set(zmq::sockopt::sndhwm, 100000);
  push_.connect(push_uri);
  zmq::socket_t sub(context_, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::rcvhwm, 200000);
  sub.set(zmq::sockopt::subscribe, prefix_);
  sub.connect(sub_uri);
  // The SUB socket is moved into the thread, which alone uses it from here on.
  receiver_ = std::thread([this, sub = std::move(sub)]() mutable { receive_loop(std::move(sub)); });

  // A subscription takes effect some time after the connect: probe until one comes back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    (void)send(prefix_ + kProbeSuffix, "", attributes("application/json", std::nullopt, std::nullopt));
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return probes_ > 0; })) return;
  }
  // A constructor that throws gets no destructor call, so the thread is stopped and joined here. A
  // joinable std::thread destroyed during unwinding would end the process.
  running_ = false;
  receiver_.join();
  throw std::runtime_error("ombu peer: no subscription on " + sub_uri + " after 10 s");
}

OmbuPeer::~OmbuPeer() {
  running_ = false;
  if (receiver_.joinable()) receiver_.join();
}

bool OmbuPeer::send(const std::string& topic, const std::string& payload, const std::string& attributes) {
  try {
    if (!push_.send(zmq::buffer(topic), zmq::send_flags::sndmore)) return false;
    if (!push_.send(zmq::buffer(payload), zmq::send_flags::sndmore)) return false;
    return push_.send(zmq::buffer(attributes), zmq::send_flags::none).has_value();
  } catch (const zmq::error_t&) {
    return false;
  }
}

std::string OmbuPeer::attributes(const std::string& content_type, const std::optional<std::string>& reply_to,
                                 const std::optional<std::string>& correlation,
                                 const std::optional<std::string>& content_encoding) {
  nlohmann::ordered_json json;
  json["timestamp"] = now_seconds();
  json["content-type"] = content_type;
  if (content_encoding) json["content-encoding"] = *content_encoding;
  if (reply_to) json["reply-to"] = *reply_to;
  if (correlation) json["correlation-id"] = *correlation;
  return json.dump();
}

void OmbuPeer::receive_loop(zmq::socket_t sub) {
  zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
  while (running_.load()) {
    try {
      // Polling in 50 ms slices bounds how long the destructor waits for the cleared running_ flag
      // to be seen.
      if (zmq::poll(&item, 1, std::chrono::milliseconds(kPollMs)) == 0) continue;
      sub.set(zmq::sockopt::rcvtimeo, 0);
      auto frames = test_support::receive_frames(sub);
      if (frames.empty()) continue;
      OmbuReply reply{frames[0], "", std::nullopt};
      if (frames.size() >= 3) {
        // Parsing without exceptions yields a discarded value for bad JSON, which is not an
        // object, so such a reply keeps only its topic.
        const auto json = nlohmann::json::parse(frames[2], nullptr, false);
        if (json.is_object()) {
          if (auto it = json.find("correlation-id"); it != json.end() && it->is_string()) reply.correlation = *it;
          // The local bus carries a reply's code as its sign: "ok", "error" or "continue".
          if (auto it = json.find("status"); it != json.end() && it->is_string()) {
            // Any status other than ok or error maps to 1. An integer code, read afterwards,
            // overrides it: status error with code 5 gives 5.
            reply.code = *it == "ok" ? 0 : (*it == "error" ? -1 : 1);
          }
          if (auto it = json.find("code"); it != json.end() && it->is_number_integer()) reply.code = it->get<long>();
        }
      }
      {
        std::lock_guard lock(mutex_);
        if (reply.topic == prefix_ + kProbeSuffix) {
          ++probes_;
        } else {
          replies_.push_back(std::move(reply));
        }
      }
      cv_.notify_all();
    } catch (const zmq::error_t&) {
      return;
    }
  }
}

bool OmbuPeer::wait_for_replies(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // This counts every non-probe message received, whether or not it carried a correlation id.
  return cv_.wait_for(lock, limit, [&] { return replies_.size() >= count; });
}

std::vector<OmbuReply> OmbuPeer::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

std::size_t OmbuPeer::reply_count() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

}  // namespace drill

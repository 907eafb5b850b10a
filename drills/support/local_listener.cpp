/*
 * Reads the hub's SUB endpoint as an outside subscriber and keeps three-frame messages as lines in
 * arrival order. Its own PUSH socket sends probes on a reserved topic, and a probe coming back
 * shows that the subscription is live at the hub. Every call runs on the caller's thread.
 */
#include "local_listener.hpp"

#include "test_support/frames.hpp"

namespace drill {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProbeTopic = "drill/probe";

}  // namespace

LocalListener::LocalListener(const test_support::Hub& hub, const std::string& prefix)
    : sub_(context_, zmq::socket_type::sub), push_(context_, zmq::socket_type::push) {
  // Both topics are subscribed: the drill's prefix for the lines, and the probe topic, so the
  // listener's own probes come back here after the hub republishes them.
  sub_.set(zmq::sockopt::subscribe, prefix);
  sub_.set(zmq::sockopt::subscribe, kProbeTopic);
  sub_.connect(hub.sub_uri());
  push_.set(zmq::sockopt::linger, 0);
  push_.set(zmq::sockopt::sndtimeo, 100);
  push_.connect(hub.push_uri());
}

bool LocalListener::take_one(std::chrono::milliseconds limit) {
  sub_.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
  const auto frames = test_support::receive_frames(sub_);
  if (frames.empty()) return false;
  if (frames[0] == kProbeTopic) return true;
  if (frames.size() == 3) lines_.push_back({false, frames[0], frames[1]});
  return true;
}

bool LocalListener::wait_attached(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  bool attached = false;
  while (!attached && Clock::now() < deadline) {
    try {
      test_support::send_frames(push_, {std::string(kProbeTopic)});
    } catch (const zmq::error_t&) {
      // The hub is not there yet: the send timed out.
    }
    // Each round pushes one probe, then listens for about 100 ms in 20 ms slices. The deadline is
    // checked only between rounds, so a round can overrun it by the 100 ms send timeout plus this
    // window.
    const auto probe_back = Clock::now() + 100ms;
    while (!attached && Clock::now() < probe_back) {
      sub_.set(zmq::sockopt::rcvtimeo, 20);
      const auto frames = test_support::receive_frames(sub_);
      if (frames.empty()) continue;
      if (frames[0] == kProbeTopic) {
        attached = true;
      } else if (frames.size() == 3) {
        lines_.push_back({false, frames[0], frames[1]});
      }
    }
  }
  // Probes from earlier rounds may still be in flight. Draining until 100 ms pass quietly, for at
  // most 2 s, takes them off the socket before callers read.
  if (attached) drain(100ms, 2s);
  return attached;
}

void LocalListener::drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && take_one(quiet)) {
  }
}

bool LocalListener::wait_for(const std::function<bool(const std::vector<e2e::MqttLine>&)>& done,
                             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done(lines_) && Clock::now() < deadline) take_one(50ms);
  return done(lines_);
}

std::vector<e2e::MqttLine> LocalListener::lines_since(std::size_t mark) const {
  // The mark is clamped to the current size, so a mark of 10 with 4 lines gives an empty vector.
  return {lines_.begin() + static_cast<long>(std::min(mark, lines_.size())), lines_.end()};
}

}  // namespace drill

#pragma once
// A raw subscriber of the local bus, as a foreign participant would be: a ZeroMQ SUB
// socket on the hub's pub endpoint, with a PUSH socket of its own to probe whether its
// subscription is in effect at the hub (after a start, or after the hub came back).

#include "service_fixture.hpp"

#include <zmq.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace drill {

class LocalListener {
 public:
  // Subscribes to `prefix` at the hub of `hub`.
  LocalListener(const test_support::Hub& hub, const std::string& prefix);

  // Probes through the hub until a probe comes back (bounded by `limit`), then drops
  // the probes still in flight; messages received meanwhile are kept.
  bool wait_attached(std::chrono::milliseconds limit);
  // Takes every message that arrives within `quiet` of the last one (bounded by `limit`
  // in all) and keeps it; the three-frame ones become lines (topic, payload).
  void drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // Takes messages (bounded by `limit`) until `done` holds for the lines kept so far.
  bool wait_for(const std::function<bool(const std::vector<e2e::MqttLine>&)>& done, std::chrono::milliseconds limit);

  // Everything kept, and how many lines there are now (a mark to read from later).
  [[nodiscard]] const std::vector<e2e::MqttLine>& lines() const { return lines_; }
  [[nodiscard]] std::vector<e2e::MqttLine> lines_since(std::size_t mark) const;

 private:
  // One message within `limit`, kept if it is not a probe; false when none came.
  bool take_one(std::chrono::milliseconds limit);

  zmq::context_t context_;
  zmq::socket_t sub_;
  zmq::socket_t push_;
  std::vector<e2e::MqttLine> lines_;
};

}  // namespace drill

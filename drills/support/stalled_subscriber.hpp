#pragma once
// An MQTT subscriber that stops reading: a raw TCP connection that sends CONNECT and
// SUBSCRIBE (QoS 1, so the broker keeps what it sent in flight until an acknowledgement
// that never comes), reads the two answers, and then never reads or sends again. Its
// receive buffer is kept small, so the broker meets a full socket early.

#include <chrono>
#include <string>

namespace drill {

class StalledSubscriber {
 public:
  // Connects to 127.0.0.1:`port` and subscribes to `filter`; subscribed() tells whether
  // both answers came within `limit`.
  StalledSubscriber(int port, const std::string& filter, std::chrono::milliseconds limit);
  ~StalledSubscriber();
  StalledSubscriber(const StalledSubscriber&) = delete;
  StalledSubscriber& operator=(const StalledSubscriber&) = delete;

  [[nodiscard]] bool subscribed() const { return subscribed_; }
  // Bytes the broker has sent that sit unread in the socket; -1 when it cannot tell.
  [[nodiscard]] long unread_bytes() const;
  // False once the broker has closed the connection (seen without reading the data).
  [[nodiscard]] bool still_connected() const;

 private:
  int fd_ = -1;
  bool subscribed_ = false;
};

}  // namespace drill

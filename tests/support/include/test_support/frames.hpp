#pragma once
// Raw ZeroMQ multipart messages for tests that play a foreign peer of the local bus.
// Header-only, for test targets that already link cppzmq.

#include <string>
#include <vector>
#include <zmq.hpp>

namespace test_support {

// Sends `frames` as one multipart message.
inline void send_frames(zmq::socket_ref socket, const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

// The frames of the next whole message; empty when none came within the socket's
// receive time-out.
inline std::vector<std::string> receive_frames(zmq::socket_ref socket) {
  std::vector<std::string> frames;
  zmq::message_t frame;
  while (socket.recv(frame)) {
    frames.push_back(frame.to_string());
    if (!frame.more()) break;
  }
  return frames;
}

}  // namespace test_support

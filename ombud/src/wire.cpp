/*
 * Implements the three-frame send and receive on ZeroMQ. Every frame passes through send_frame or
 * recv_frame. Both wrap retry_interrupted, and both turn a thrown zmq::error_t, or a false "would
 * block" result, into a ZeroMq Error. recv builds its Message frame by frame and returns early at
 * the first frame whose more flag is clear. A short message therefore keeps whatever the
 * constructor already set.
 */
#include "ombud/wire.hpp"

#include <cerrno>
#include <string_view>

#include "common/utf8.hpp"

namespace ombud {
namespace {

std::string_view text_of(const zmq::message_t& frame) { return {frame.data<char>(), frame.size()}; }

Result<void> send_frame(zmq::socket_ref socket, zmq::const_buffer bytes, zmq::send_flags flags) {
  try {
    if (!retry_interrupted([&] { return socket.send(bytes, flags); })) {
      // An empty result means nothing could be queued without blocking (dontwait, or a send
      // time-out); it is reported as EAGAIN, just as a thrown error would be.
      return std::unexpected(Error::zero_mq(EAGAIN));
    }
    return {};
  } catch (const zmq::error_t& error) {
    return std::unexpected(Error::zero_mq(error.num()));
  }
}

// Receives the next frame; its more() tells whether its message goes on.
Result<zmq::message_t> recv_frame(zmq::socket_ref socket) {
  zmq::message_t frame;
  try {
    if (!retry_interrupted([&] { return socket.recv(frame); })) return std::unexpected(Error::zero_mq(EAGAIN));
    return frame;
  } catch (const zmq::error_t& error) {
    return std::unexpected(Error::zero_mq(error.num()));
  }
}

// Consumes what is left of a message, so that a malformed one cannot shift the frames
// of the ones after it.
void discard_rest(zmq::socket_ref socket, bool more) {
  while (more) {
    auto frame = recv_frame(socket);
    // A failed receive also ends the loop, leaving whatever remains of that message for the next
    // call.
    more = frame && frame->more();
  }
}

}  // namespace

Result<void> send(zmq::socket_ref socket, const Message& message, zmq::send_flags flags) {
  auto attributes = to_json(message.attr);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  const zmq::const_buffer frames[] = {zmq::buffer(message.topic), zmq::buffer(message.payload),
                                      zmq::buffer(*attributes)};
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    // Every frame except the last carries sndmore, so ZeroMQ delivers the three frames as one
    // multipart message. The caller's flags, such as dontwait, ride on all three.
    const bool last = i + 1 == std::size(frames);
    if (auto sent = send_frame(socket, frames[i], last ? flags : flags | zmq::send_flags::sndmore); !sent) {
      return sent;
    }
  }
  return {};
}

Result<Message> recv(zmq::socket_ref socket) {
  auto topic_frame = recv_frame(socket);
  if (!topic_frame) return std::unexpected(std::move(topic_frame.error()));
  const auto topic = text_of(*topic_frame);
  // The Message is built here with default attributes, which is where the one- and two-frame
  // defaults come from; their timestamp is the time of receipt, not of sending.
  Message message(common::is_valid_utf8(topic) ? topic : std::string_view(), std::vector<std::uint8_t>());
  if (!topic_frame->more()) return message;

  auto payload_frame = recv_frame(socket);
  if (!payload_frame) return std::unexpected(std::move(payload_frame.error()));
  const auto* bytes = payload_frame->data<std::uint8_t>();
  message.payload.assign(bytes, bytes + payload_frame->size());
  if (!payload_frame->more()) return message;

  auto attributes_frame = recv_frame(socket);
  if (!attributes_frame) return std::unexpected(std::move(attributes_frame.error()));
  if (attributes_frame->more()) {
    // True, because the attributes frame just read said that more frames follow.
    discard_rest(socket, true);
    return std::unexpected(Error(Error::Kind::Other, "Unexpected frames after the attributes frame"));
  }
  auto attributes = from_json(text_of(*attributes_frame));
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  message.attr = std::move(*attributes);
  return message;
}

}  // namespace ombud

#pragma once
// A local bus message on a ZeroMQ socket: three frames, topic, payload and the
// attributes' JSON. Neither function may be used on one socket from two threads at once.

#include <cerrno>
#include <zmq.hpp>

#include "ombud/error.hpp"
#include "ombud/message.hpp"

namespace ombud {

// Runs one ZeroMQ call (a frame's send or receive, a connect), again for as long as a
// signal interrupts it. ZeroMQ reports EINTR only before the call took effect, so
// nothing is lost or done twice. Other failures throw zmq::error_t as the call does.
template <typename Call>
decltype(auto) retry_interrupted(Call&& call) {
  while (true) {
    try {
      return call();
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
    }
  }
}

// Writes the three frames. Fails with Json (nothing sent) when the attributes cannot be
// written, or ZeroMq with the errno of the first frame that could not be sent (later
// frames are not sent; a send time-out, or no room under `flags` dontwait, is EAGAIN).
// `flags` apply to every frame. A signal never ends it: an interrupted frame is sent
// again (retry_interrupted).
[[nodiscard]] Result<void> send(zmq::socket_ref socket, const Message& message,
                                zmq::send_flags flags = zmq::send_flags::none);

// Blocks until a whole message has arrived. A topic that is not UTF-8 reads as empty; a
// message of one frame gets an empty payload, one of one or two frames default
// attributes stamped now. Fails with ZeroMq when a frame cannot be received, Json when
// the attributes frame does not read, and Other when a message has frames past the
// third (they are consumed, so the next call starts at the next message). A signal
// never ends the wait: an interrupted receive waits again.
[[nodiscard]] Result<Message> recv(zmq::socket_ref socket);

}  // namespace ombud

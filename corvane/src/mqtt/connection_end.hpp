#pragma once
// The end marker of an MQTT connection, reported once per connection and only for that
// connection. The library reports a loss on its own threads, with nothing that says
// which connection it was, and can report it late: after the client has begun, or even
// completed, a new connect. Such a late report must not end the new connection, or a
// reader would take a live connection for lost.
//
// So a connection is open from the library's report of a successful connect (its
// success callback) until the first report of its loss made while the library says it
// is not connected; a new connect ends the previous connection first, if its loss was
// never reported.

#include <atomic>
#include <mutex>

#include "mqtt/stream.hpp"

namespace corvane::mqtt {

class ConnectionEnd {
 public:
  explicit ConnectionEnd(RawSender stream) : stream_(std::move(stream)) {}

  // A connect begins: the previous connection, if still open, ends here with its marker.
  void connecting() { end(); }
  // The library reported the connect a success (on its thread, before any loss of this
  // connection can be reported).
  void connected() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // The library reported a loss. `library_connected`: the library's own view at that
  // moment; a report while it says connected belongs to an older connection.
  void lost(bool library_connected) {
    if (!library_connected) end();
  }

 private:
  void end() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    open_ = false;
    static_cast<void>(stream_.push(RawItem(EndMarker{})));
  }

  RawSender stream_;
  std::mutex mutex_;
  bool open_ = false;
};

}  // namespace corvane::mqtt

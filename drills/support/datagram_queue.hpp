#pragma once
// Room for bursts of simulated device events. umockdev hands each event to every
// process watching the simulated tree as one unix datagram, sent without waiting; the
// kernel's default queue per socket (net.unix.max_dgram_qlen, 10) is full after a few
// plugs in a row when the watcher is busy, and a full queue fails the send. The queue
// length is read when a socket is made, so this must come before the service starts.
// Raised only when the drill may (as root), and put back as it was at the end.

#include <optional>
#include <string>

namespace drill {

class DatagramQueue {
 public:
  explicit DatagramQueue(long wanted);
  ~DatagramQueue();
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  // What was done, for the drill's figures: "raised from 10 to 1024", "1024 already",
  // or the length left and why.
  [[nodiscard]] const std::string& description() const { return description_; }

 private:
  std::optional<long> restore_;
  std::string description_;
};

}  // namespace drill

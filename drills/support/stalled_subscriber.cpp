/*
 * Builds a minimal MQTT 3.1.1 client by hand over a loopback TCP socket. The constructor shrinks
 * the receive buffer, connects, and sends a CONNECT from connect_packet, then waits for a
 * four-byte CONNACK. It then sends a SUBSCRIBE from subscribe_packet and waits for a five-byte
 * SUBACK. The helpers frame every packet with a single length byte and read replies through a
 * poll-bounded loop. After construction the socket is only inspected: unread_bytes and
 * still_connected look at it without reading, and the destructor closes it.
 */
#include "stalled_subscriber.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace drill {
namespace {

// Set before connect, so the small buffer is in force from the handshake on.
constexpr int kReceiveBuffer = 2048;
constexpr std::uint8_t kConnect = 0x10;
constexpr std::uint8_t kConnack = 0x20;
// SUBSCRIBE's low nibble 0x2 is the fixed flag MQTT requires for that packet; the other three
// types carry none.
constexpr std::uint8_t kSubscribe = 0x82;
constexpr std::uint8_t kSuback = 0x90;

// Writes an MQTT string as the high byte of the size, the low byte, then the raw bytes; for
// example, "MQTT" gives 00 04 'M' 'Q' 'T' 'T'.
void append_text(std::vector<std::uint8_t>& out, const std::string& text) {
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
  out.insert(out.end(), text.begin(), text.end());
}

// A packet with its fixed header; bodies here stay below 128 bytes, one length byte.
std::vector<std::uint8_t> packet(std::uint8_t type, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 2);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(body.size()));
  for (const auto byte : body) out.push_back(byte);
  return out;
}

// The body here is 6 + 1 + 1 + 2 + 26 = 36 bytes, well inside the one-length-byte framing.
std::vector<std::uint8_t> connect_packet() {
  std::vector<std::uint8_t> body;
  append_text(body, "MQTT");
  body.push_back(4);     // 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);     // no keep-alive: the broker never drops it for being quiet
  body.push_back(0);
  append_text(body, "drill-stalled-subscriber");
  return packet(kConnect, body);
}

std::vector<std::uint8_t> subscribe_packet(const std::string& filter) {
  // The SUBACK echoes this identifier, but the constructor checks only the SUBACK's type and
  // return code.
  std::vector<std::uint8_t> body{0, 1};  // packet id 1
  append_text(body, filter);
  body.push_back(1);  // QoS 1
  return packet(kSubscribe, body);
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  // A short write counts as failure; MSG_NOSIGNAL turns a closed peer into an error return instead
  // of SIGPIPE.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Exactly `count` bytes, each wait bounded by `limit`; empty on a time-out or an error.
std::vector<std::uint8_t> receive_exactly(int fd, std::size_t count, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t have = 0;
  while (have < count) {
    pollfd item{fd, POLLIN, 0};
    // poll returns 0 on time-out and -1 on error, and either ends the read. The limit bounds each
    // wait, not the whole read.
    if (::poll(&item, 1, static_cast<int>(limit.count())) != 1) return {};
    const auto got = ::recv(fd, bytes.data() + have, count - have, 0);
    // A result of 0 means the peer closed the connection.
    if (got <= 0) return {};
    have += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

StalledSubscriber::StalledSubscriber(int port, const std::string& filter, std::chrono::milliseconds limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Every failure returns early with subscribed_ still false; any socket already created is closed
  // by the destructor.
  if (fd_ < 0) return;
  const int buffer = kReceiveBuffer;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  if (!send_all(fd_, connect_packet())) return;
  const auto connack = receive_exactly(fd_, 4, limit);
  // A CONNACK is 20 02, the session-present byte, and then the return code, which must be 0.
  if (connack.size() != 4 || connack[0] != kConnack || connack[3] != 0) return;
  if (!send_all(fd_, subscribe_packet(filter))) return;
  const auto suback = receive_exactly(fd_, 5, limit);
  // A SUBACK is 90 03, the two-byte packet id, and then the granted QoS. Values of 0x80 and above
  // mean refusal, so only 0, 1 or 2 count.
  subscribed_ = suback.size() == 5 && suback[0] == kSuback && suback[4] < 0x80;
}

StalledSubscriber::~StalledSubscriber() {
  if (fd_ >= 0) ::close(fd_);
}

long StalledSubscriber::unread_bytes() const {
  int pending = 0;
  // FIONREAD reports the bytes queued in the receive buffer without consuming them.
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &pending) != 0) return -1;
  return pending;
}

bool StalledSubscriber::still_connected() const {
  pollfd item{fd_, POLLRDHUP, 0};
  // POLLRDHUP marks the peer shutting its side, and an error or hang-up also makes poll return 1.
  // The zero timeout keeps the check non-blocking.
  return fd_ >= 0 && ::poll(&item, 1, 0) == 0;
}

}  // namespace drill

/*
 * Finds this process's TCP sockets that are connected to the broker and sets TCP_NODELAY on them.
 * Descriptors are listed from /proc/self/fd, filtered down to stream sockets, and kept only when
 * getpeername returns one of the broker's resolved endpoints. The coroutine overload resolves the
 * broker first and then passes the endpoints to the span overload.
 */
#include "mqtt/nodelay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

namespace corvane::mqtt {
namespace {

bool same_endpoint(const sockaddr_storage& peer, const asio::ip::tcp::endpoint& endpoint) {
  const auto* address = endpoint.data();
  // Family, port and address are compared in network byte order, as stored. For IPv6, scope and
  // flow info are not compared.
  if (peer.ss_family != address->sa_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& y = *reinterpret_cast<const sockaddr_in*>(address);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& y = *reinterpret_cast<const sockaddr_in6*>(address);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

bool is_tcp_socket(int fd) {
  struct stat info {};
  // Also weeds out descriptors closed since listing, where fstat fails. Unix stream sockets pass
  // this test but fail the later family comparison.
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool peer_is_one_of(int fd, std::span<const asio::ip::tcp::endpoint> endpoints) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  for (const auto& endpoint : endpoints) {
    if (same_endpoint(peer, endpoint)) return true;
  }
  return false;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code ec;
  // If /proc cannot be read, ec is set and the list stays empty, so nothing is set. Entries that
  // are not whole numbers are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto name = entry.path().filename().string();
    int fd = -1;
    const auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse == std::errc() && end == name.data() + name.size()) fds.push_back(fd);
  }
  return fds;
}

}  // namespace

std::size_t set_nodelay_towards(std::span<const asio::ip::tcp::endpoint> peers) {
  if (peers.empty()) return 0;
  std::size_t set = 0;
  for (const int fd : open_descriptors()) {
    if (!is_tcp_socket(fd) || !peer_is_one_of(fd, peers)) continue;
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0) ++set;
  }
  return set;
}

asio::awaitable<std::size_t> set_nodelay_towards(BrokerAddress broker) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code failed;
  // With numeric_service the port must be a number; no service name is looked up.
  const auto found = co_await resolver.async_resolve(broker.host, broker.port, asio::ip::resolver_base::numeric_service,
                                                     asio::redirect_error(asio::use_awaitable, failed));
  // A failed lookup completes with 0 rather than throwing.
  if (failed) co_return 0;
  std::vector<asio::ip::tcp::endpoint> peers;
  for (const auto& entry : found) peers.push_back(entry.endpoint());
  co_return set_nodelay_towards(peers);
}

}  // namespace corvane::mqtt

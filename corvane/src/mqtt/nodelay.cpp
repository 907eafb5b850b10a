#include "mqtt/nodelay.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

namespace corvane::mqtt {
namespace {

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

std::string_view default_port(std::string_view scheme) {
  if (scheme == "tcp" || scheme == "mqtt") return "1883";
  if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") return "8883";
  if (scheme == "ws") return "80";
  if (scheme == "wss") return "443";
  return {};
}

// The same family, address and port (IPv4 and IPv6 alike).
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

std::vector<Endpoint> resolve(const BrokerAddress& broker) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<Endpoint> endpoints;
  if (getaddrinfo(broker.host.c_str(), broker.port.c_str(), &hints, &found) != 0) return endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint;
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    endpoints.push_back(endpoint);
  }
  freeaddrinfo(found);
  return endpoints;
}

bool is_tcp_socket(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool peer_is_one_of(int fd, const std::vector<Endpoint>& endpoints) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  for (const auto& endpoint : endpoints) {
    if (same_endpoint(peer, endpoint.address)) return true;
  }
  return false;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto name = entry.path().filename().string();
    int fd = -1;
    const auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse == std::errc() && end == name.data() + name.size()) fds.push_back(fd);
  }
  return fds;
}

}  // namespace

std::optional<BrokerAddress> broker_address(std::string_view uri) {
  const auto separator = uri.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const auto port = default_port(uri.substr(0, separator));
  if (port.empty()) return std::nullopt;
  auto authority = uri.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  BrokerAddress broker{std::string(), std::string(port)};
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    broker.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) broker.port = std::string(authority.substr(1));
  } else {
    const auto colon = authority.rfind(':');
    broker.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) broker.port = std::string(authority.substr(colon + 1));
  }
  if (broker.host.empty() || broker.port.empty()) return std::nullopt;
  return broker;
}

std::size_t set_nodelay_towards(const BrokerAddress& broker) {
  const auto endpoints = resolve(broker);
  if (endpoints.empty()) return 0;
  std::size_t set = 0;
  for (const int fd : open_descriptors()) {
    if (!is_tcp_socket(fd) || !peer_is_one_of(fd, endpoints)) continue;
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0) ++set;
  }
  return set;
}

}  // namespace corvane::mqtt

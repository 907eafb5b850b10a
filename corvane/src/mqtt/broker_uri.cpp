/*
 * Splits an MQTT broker URI into host and port, checking each part. parse_broker_uri picks the
 * scheme's default port, or none when there is no scheme, and cuts the path at the first '/'.
 * parse_authority then drops any user info and reads either a bracketed IPv6 literal or a
 * registered name. An optional ":port" after it overrides the default.
 */
#include "mqtt/broker_uri.hpp"

#include <charconv>

namespace corvane::mqtt {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// An unknown scheme gives an empty port, which parse_broker_uri reports as a bad URL.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "tcp" || scheme == "mqtt") return "1883";
  if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") return "8883";
  if (scheme == "ws") return "80";
  if (scheme == "wss") return "443";
  return {};
}

// Plain ASCII ranges, so the result does not depend on the locale as std::isalnum can.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A registered name: unreserved characters, percent escapes and sub-delimiters.
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (is_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    // An escape needs two hex digits inside the host: "a%2F" passes, while "ab%" and "a%2" are
    // refused.
    if (c == '%' && i + 2 < host.size() && is_hex(host[i + 1]) && is_hex(host[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Hex digits, colons and dots (an embedded IPv4 form), then an optional "%zone".
bool is_ipv6_literal(std::string_view host) {
  const auto zone = host.find('%');
  const auto address = host.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  for (const char c : address) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  // A '%' must be followed by at least one zone character. The zone's characters are not checked.
  return zone == std::string_view::npos || zone + 1 < host.size();
}

bool is_port(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or spaces, and the length limit refuses "000080". The range refuses
  // "0" and "65536", while "00080" passes as 80.
  return ec == std::errc() && end == port.data() + port.size() && port.size() <= 5 && value >= 1 && value <= 65535;
}

// "[user@]host[:port]" with `port` as the default.
Result<BrokerAddress> parse_authority(std::string_view authority, std::string_view port) {
  // The last '@' ends the user info, so in "a@b@host" the host is "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  BrokerAddress broker{std::string(), std::string(port)};
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1))) {
      return std::unexpected(Error::bad_url());
    }
    broker.host = std::string(authority.substr(1, close - 1));
    // Anything after ']' must be ":port", so "[::1]x" fails at the port check.
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    if (!is_host_name(authority.substr(0, colon))) return std::unexpected(Error::bad_url());
    broker.host = std::string(authority.substr(0, colon));
    // rest keeps its leading colon so the port check below can require it.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (!rest.starts_with(':') || !is_port(rest.substr(1))) return std::unexpected(Error::bad_url());
    broker.port = std::string(rest.substr(1));
  }
  // Only the scheme-less form has no default port. For "host/a:b" the authority is "host", which
  // lands here.
  if (broker.port.empty()) return std::unexpected(Error::bad_url());
  return broker;
}

}  // namespace

Result<BrokerAddress> parse_broker_uri(std::string_view uri) {
  const auto separator = uri.find(kSchemeSeparator);
  if (separator == std::string_view::npos) {
    // The library's tcp without a scheme; a port is required, so that a bare word or
    // number is not taken for a host.
    if (uri.find(':') == std::string_view::npos) return std::unexpected(Error::bad_url());
    // Everything from the first '/' is dropped before the authority is parsed, with no default
    // port.
    return parse_authority(uri.substr(0, uri.find('/')), "");
  }
  const auto scheme = uri.substr(0, separator);
  if (scheme == "unix") {
    return std::unexpected(Error::unsupported_feature(
        "unix:// broker URIs (this MQTT library connects over TCP, TLS and WebSockets only)"));
  }
  const auto port = default_port(scheme);
  if (port.empty()) return std::unexpected(Error::bad_url());
  auto authority = uri.substr(separator + kSchemeSeparator.size());
  return parse_authority(authority.substr(0, authority.find('/')), port);
}

}  // namespace corvane::mqtt

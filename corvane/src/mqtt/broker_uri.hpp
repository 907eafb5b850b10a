#pragma once
// The broker URI as the MQTT library reads it, checked before the library ever uses it:
// the library itself only compares the scheme, so a malformed host or port would
// otherwise surface as a failed connect much later, or not at all.

#include <string>
#include <string_view>

#include "corvane/error.hpp"

namespace corvane::mqtt {

struct BrokerAddress {
  std::string host;  // an IPv6 literal without its brackets
  std::string port;

  friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

// The host and port of "scheme://[user@]host[:port][/...]" for the schemes the library
// knows (tcp, mqtt, ssl, tls, mqtts, ws, wss), each scheme's default port when none is
// given, and of "host:port" without a scheme, which the library takes as tcp. The host
// is a name of URI host characters or a bracketed IPv6 literal; the port 1 to 65535.
// UnsupportedFeature for unix:// (this MQTT library has no Unix socket transport),
// BadUrl for anything else.
[[nodiscard]] Result<BrokerAddress> parse_broker_uri(std::string_view uri);

}  // namespace corvane::mqtt

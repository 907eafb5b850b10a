#pragma once
// Nagle's algorithm off on the client's own connection to its broker. The MQTT library
// opens its sockets itself and exposes none of them, so the sockets are found by their
// peer: every TCP socket of this process connected to an address of the broker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mqtt {

struct BrokerAddress {
  std::string host;
  std::string port;

  friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};

// The host and port of a tcp, mqtt, ssl, tls, mqtts, ws or wss URI, with the scheme's
// default port when none is given; nothing for other schemes (unix) or a URI without
// a host.
[[nodiscard]] std::optional<BrokerAddress> broker_address(std::string_view uri);

// Sets TCP_NODELAY on every TCP socket of this process whose peer is one of the
// addresses that the broker's host resolves to on its port. Returns how many sockets
// were set. Blocks for the name lookup; never throws.
std::size_t set_nodelay_towards(const BrokerAddress& broker);

}  // namespace corvane::mqtt

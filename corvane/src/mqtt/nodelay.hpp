#pragma once
// Nagle's algorithm off on the client's own connection to its broker. The MQTT library
// opens its sockets itself and exposes none of them, so the sockets are found by their
// peer: every TCP socket of this process connected to an address of the broker.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "mqtt/broker_uri.hpp"

namespace corvane::mqtt {

// Sets TCP_NODELAY on every TCP socket of this process whose peer is one of `peers`.
// Returns how many sockets were set. Never blocks; never throws.
std::size_t set_nodelay_towards(std::span<const asio::ip::tcp::endpoint> peers);

// Looks the broker's host up on Asio's own resolver thread, so that a slow name service
// holds no runtime thread, then sets TCP_NODELAY as above. Completes with how many
// sockets were set: 0 when the lookup fails. Callable from any coroutine; abandoned,
// it sets nothing.
asio::awaitable<std::size_t> set_nodelay_towards(BrokerAddress broker);

}  // namespace corvane::mqtt

#pragma once
// How the adapter publishes: a message that the broker or the encoder refuses is that
// message's problem, not the service's. A refused reply is the requester's doing (a
// response topic the broker's access rules forbid, a `$` topic, correlation data over
// the protocol's limits); a refused message of the service's own would be refused again
// after any restart. Either way it is logged and dropped, and only a failed transport
// reaches the caller.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "corvane/client.hpp"
#include "corvane/error.hpp"
#include "corvane/message.hpp"

namespace corvane {

// Whose message a publish carries, which decides how loudly a refusal is logged.
enum class Sender : std::uint8_t {
  Peer,     // a reply: a refusal is logged at warn level
  Service,  // the service's own message: a refusal is logged at error level
};

// Publishes `message` on `client` and completes when the client's publish does. A
// refusal (is_refusal) is logged with the topic and the reason under the target
// "corvane::obj_adapter" and completes as a success; every other failure is returned as
// it is. May be called wherever the client's publish may; abandoning it abandons that
// publish.
asio::awaitable<Result<void>> publish_or_drop(Client& client, Message message, Sender sender);

}  // namespace corvane

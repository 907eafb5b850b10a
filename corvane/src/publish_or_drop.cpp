/*
 * Publishes a message and turns a refusal into success after logging it, so a message the bus will
 * not take is dropped rather than reported to the caller. Any other failure is returned as it is.
 */
#include "publish_or_drop.hpp"

#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace corvane {
namespace {

constexpr std::string_view kTarget = "corvane::obj_adapter";

void log_refusal(const std::string& topic, const Error& refusal, Sender sender) {
  // The topic is converted lossily to UTF-8 and then quoted, so that a topic with binary bytes
  // still logs readably.
  const auto printable = common::quote(common::to_utf8_lossy(topic));
  if (sender == Sender::Peer) {
    logging::warn(kTarget, "Dropping a refused reply to {}: {}", printable, refusal.text());
  } else {
    logging::error(kTarget, "Dropping a refused message on {}: {}", printable, refusal.text());
  }
}

}  // namespace

asio::awaitable<Result<void>> publish_or_drop(Client& client, Message message, Sender sender) {
  // The topic is kept before the message is moved into publish, because the log needs it
  // afterwards.
  std::string topic = message.topic;
  auto published = co_await client.publish(std::move(message));
  // A success or a failure that is not a refusal goes back unchanged.
  if (published || !is_refusal(published.error())) co_return published;
  log_refusal(topic, published.error(), sender);
  co_return Result<void>{};
}

}  // namespace corvane

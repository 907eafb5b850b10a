/*
 * Converts dotted topics and `*` wildcard filters into slash-separated wire form, and reads
 * messages off an inbound channel. A channel item is either a Message or something else, such as
 * an end marker. from_item turns anything but a message into a disconnected error, and a closed
 * channel gives a channel error instead. subscribe_each subscribes filters in order and stops at
 * the first failure.
 */
#include "corvane/client.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>

namespace corvane {
namespace {

Result<Message> from_item(InboundItem item) {
  if (auto* message = std::get_if<Message>(&item)) return std::move(*message);
  return std::unexpected(Error::disconnected());
}

}  // namespace

std::string topic_to_wire(std::string_view topic) {
  std::string wire(topic);
  std::replace(wire.begin(), wire.end(), '.', '/');
  return wire;
}

std::string filter_to_wire(std::string_view filter) {
  auto wire = topic_to_wire(filter);
  // Example: "a.*.c" becomes "a/+/c".
  std::replace(wire.begin(), wire.end(), '*', '+');
  return wire;
}

asio::awaitable<Result<Message>> receive_inbound(ConsumingReceiver inbound) {
  auto item = co_await inbound.async_receive(asio::use_awaitable);
  if (!item) co_return std::unexpected(Error::channel_error());
  co_return from_item(std::move(*item));
}

Result<std::optional<Message>> try_receive_inbound(const ConsumingReceiver& inbound,
                                                   Result<std::optional<Message>> on_end_marker) {
  auto item = inbound.try_receive();
  if (!item) return std::unexpected(Error::channel_error());
  // An empty channel gives nullopt, which means nothing has arrived yet.
  if (!*item) return std::nullopt;
  // Here the caller chooses what an end marker yields, while receive_inbound treats it as a
  // disconnect.
  if (std::holds_alternative<EndMarker>(**item)) return on_end_marker;
  return from_item(std::move(**item));
}

asio::awaitable<Result<void>> subscribe_each(Client& client, std::vector<std::string> filters) {
  for (auto& filter : filters) {
    auto subscribed = co_await client.subscribe(std::move(filter));
    if (!subscribed) co_return subscribed;
  }
  co_return Result<void>{};
}

}  // namespace corvane

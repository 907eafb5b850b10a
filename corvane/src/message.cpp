/*
 * Builds messages whose payload is compressed as their attributes say, and undoes that compression
 * in place. to_string renders a message with its topic and payload quoted.
 */
#include "corvane/message.hpp"

#include "common/quote.hpp"

#include <fmt/core.h>

namespace corvane {

Result<Message> Message::from_payload(std::string topic, Bytes encoded, Attributes attr) {
  // Compression happens only when the attributes name a type. A failed compression yields its
  // error and no message.
  if (const auto type = attr.compression_type()) {
    auto compressed = compress(encoded, *type);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    encoded = std::move(*compressed);
  }
  return Message(std::move(topic), std::move(encoded), std::move(attr));
}

Result<std::optional<CompressionType>> Message::decompress() {
  const auto type = attr.compression_type();
  // With no compression type, this succeeds with an empty optional and leaves the payload alone.
  if (!type) return std::optional<CompressionType>{};
  auto plain = corvane::decompress(payload, *type);
  if (!plain) return std::unexpected(std::move(plain.error()));
  payload = std::move(*plain);
  // The encoding is cleared only after the payload is replaced. On a failed decompression, payload
  // and attributes both stay as they were.
  attr.content_encoding.reset();
  return type;
}

std::string to_string(const Message& message) {
  // Views the payload bytes as characters without copying them.
  const std::string_view payload(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  return fmt::format("Message {{ topic: {}, payload: {}, attr: {} }}", common::quote(message.topic),
                     common::quote(payload), to_string(message.attr));
}

}  // namespace corvane

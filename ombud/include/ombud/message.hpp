#pragma once
// A message of the local bus: the topic (first frame, on which subscribers filter by
// prefix), an opaque payload (second frame) and the attributes (third frame).
// A plain value: copy and move it between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombud/attributes.hpp"

namespace ombud {

struct Message {
  std::string topic;
  std::vector<std::uint8_t> payload;
  Attributes attr;

  // Without attributes the defaults apply, stamped now.
  Message(std::string_view topic_text, std::vector<std::uint8_t> bytes, std::optional<Attributes> attributes = std::nullopt)
      : topic(topic_text), payload(std::move(bytes)), attr(attributes ? std::move(*attributes) : Attributes{}) {}
  // The payload as the UTF-8 bytes of a text.
  Message(std::string_view topic_text, std::string_view text, std::optional<Attributes> attributes = std::nullopt)
      : Message(topic_text, std::vector<std::uint8_t>(text.begin(), text.end()), std::move(attributes)) {}

  // The payload as text, each malformed UTF-8 sequence replaced by U+FFFD.
  [[nodiscard]] std::string payload_str() const;

  bool operator==(const Message&) const = default;
};

// The debugging form for logs: Message { topic: "...", payload: "...", attr: {...} }.
[[nodiscard]] std::string to_string(const Message& message);

}  // namespace ombud

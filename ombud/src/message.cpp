/*
 * Gives a Message's payload as text, and builds its debugging form by quoting the topic and
 * payload bytes with common::quote. The attributes come from the lossy writer, so the form prints
 * even when a field is not UTF-8.
 */
#include "ombud/message.hpp"

#include <fmt/core.h>

#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace ombud {

std::string Message::payload_str() const {
  return common::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

std::string to_string(const Message& message) {
  const std::string_view payload(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  return fmt::format("Message {{ topic: {}, payload: {}, attr: {} }}", common::quote(message.topic),
                     common::quote(payload), to_string(message.attr));
}

}  // namespace ombud

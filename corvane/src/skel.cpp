/*
 * Decodes request payloads into argument lists, where an empty payload means no arguments, and
 * encodes a void outcome as a serialized empty Value or passes on its error.
 */
#include "corvane/skel.hpp"

namespace corvane {

Result<std::vector<Value>> decode_arguments(std::span<const std::uint8_t> payload, std::string_view content_type) {
  if (payload.empty()) return std::vector<Value>{};
  return deserialize<std::vector<Value>>(payload, content_type);
}

Result<Bytes> encode_outcome(const Result<void>& outcome, std::string_view content_type) {
  if (!outcome) return std::unexpected(outcome.error());
  return serialize(Value(), content_type);
}

}  // namespace corvane

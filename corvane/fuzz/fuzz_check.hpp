#pragma once
// Properties shared by the payload targets.

#include "common/fuzz_check.hpp"
#include "corvane/message.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A typed decode fails only with the reader's kind, and what it gives holds exactly the
// numbers of the tree (compared as values: 2 and 2.0 are equal, true and 1 are not;
// keys in sorted order, as std::map keeps them).
template <typename T>
void check_typed_exact(const corvane::Value& tree, std::span<const std::uint8_t> payload, std::string_view content_type,
                       corvane::ErrorKind reader_error) {
  const auto typed = corvane::deserialize<T>(payload, content_type);
  if (!typed) {
    FUZZ_CHECK(typed.error().kind() == reader_error);
    return;
  }
  FUZZ_CHECK(nlohmann::json(corvane::Value(*typed)) == nlohmann::json(tree));
}

// A payload decoder fails only with its own kind, and whatever decodes writes back to
// bytes that decode and write to the same bytes again (compared as bytes: NaN values
// never compare equal to themselves).
inline void check_payload_round_trip(const std::uint8_t* data, std::size_t size, std::string_view content_type,
                                     corvane::ErrorKind reader_error) {
  const auto value = corvane::deserialize({data, size}, content_type);
  if (!value) {
    FUZZ_CHECK(value.error().kind() == reader_error);
    return;
  }
  const std::span<const std::uint8_t> payload(data, size);
  check_typed_exact<std::vector<std::int8_t>>(*value, payload, content_type, reader_error);
  check_typed_exact<std::vector<std::uint64_t>>(*value, payload, content_type, reader_error);
  check_typed_exact<std::map<std::string, std::uint16_t>>(*value, payload, content_type, reader_error);
  check_typed_exact<std::map<std::string, bool>>(*value, payload, content_type, reader_error);
  const auto encoded = corvane::serialize(*value, content_type);
  FUZZ_CHECK(encoded.has_value());
  const auto again = corvane::deserialize(*encoded, content_type);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(corvane::serialize(*again, content_type) == encoded);
}

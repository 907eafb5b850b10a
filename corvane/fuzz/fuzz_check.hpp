#pragma once
// Properties that must hold for every input: a violation is a finding, so stop at once
// with a readable line and let libFuzzer keep the input.

#include "corvane/message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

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
  const auto encoded = corvane::serialize(*value, content_type);
  FUZZ_CHECK(encoded.has_value());
  const auto again = corvane::deserialize(*encoded, content_type);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(corvane::serialize(*again, content_type) == encoded);
}

// JSON payloads: decoding never crashes, and whatever decodes writes back to text that
// decodes to the same value.

#include "corvane/message.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kType = "application/json";
  const auto value = corvane::deserialize({data, size}, kType);
  if (!value) {
    FUZZ_CHECK(value.error().kind() == corvane::ErrorKind::Json);
    return 0;
  }
  const auto encoded = corvane::serialize(*value, kType);
  FUZZ_CHECK(encoded.has_value());
  // Compared as bytes: NaN values never compare equal to themselves.
  const auto again = corvane::deserialize(*encoded, kType);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(corvane::serialize(*again, kType) == encoded);
  return 0;
}

// The local bus's attributes frame reader. Properties: it never crashes and fails only
// with Json; whatever it reads writes back to a frame (never failing: every text it
// keeps is UTF-8 and every number finite) that reads the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fuzz_check.hpp"
#include "ombud/attributes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto attributes = ombud::from_json(frame);
  if (!attributes) {
    FUZZ_CHECK(attributes.error().kind() == ombud::Error::Kind::Json);
    return 0;
  }
  (void)ombud::to_string(*attributes);
  const auto written = ombud::to_json(*attributes);
  FUZZ_CHECK(written.has_value());
  const auto again = ombud::from_json(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *attributes);
  return 0;
}

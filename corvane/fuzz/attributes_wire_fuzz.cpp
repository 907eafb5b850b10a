// The AttributesWire reader: never crashes, fails only with MsgPackDecode, and what it
// reads writes back to a wire form that reads the same (the timestamp exactly while
// its seconds fit the float's microsecond resolution, i.e. below 2^32).

#include "corvane/attributes.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto attr = corvane::from_attributes_wire({data, size});
  if (!attr) {
    FUZZ_CHECK(attr.error().kind() == corvane::ErrorKind::MsgPackDecode);
    return 0;
  }
  // Whatever was read holds only UTF-8 texts, so it can always be written.
  const auto wire = corvane::to_attributes_wire(*attr);
  FUZZ_CHECK(wire.has_value());
  const auto again = corvane::from_attributes_wire(*wire);
  FUZZ_CHECK(again.has_value());
  auto expected = *attr;
  if (expected.timestamp.since_epoch.secs >= (std::uint64_t{1} << 32)) expected.timestamp = again->timestamp;
  FUZZ_CHECK(*again == expected);
  return 0;
}

// zlib and gzip streams (the first byte picks the container): inflating never crashes
// and fails only with Io; what inflates compresses and inflates back to itself.

#include "corvane/message.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto type = (data[0] & 1) != 0 ? corvane::CompressionType::Gzip : corvane::CompressionType::Zlib;
  const auto plain = corvane::decompress({data + 1, size - 1}, type);
  if (!plain) {
    FUZZ_CHECK(plain.error().kind() == corvane::ErrorKind::Io);
    return 0;
  }
  const auto packed = corvane::compress(*plain, type);
  FUZZ_CHECK(packed.has_value());
  const auto again = corvane::decompress(*packed, type);
  FUZZ_CHECK(again.has_value() && *again == *plain);
  return 0;
}

// JSON payloads: decoding never crashes, whatever decodes writes back to text that
// decodes to the same value, and typed decoding gives exactly the numbers of the tree.

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_payload_round_trip(data, size, "application/json", corvane::ErrorKind::Json);
  return 0;
}

#pragma once
// For fuzz targets: the properties every input must meet (FUZZ_CHECK: a violation is a
// finding, so stop at once with a readable line and let libFuzzer keep the input), and
// a reader that takes an input apart front to back, so that seeds can be written as
// the bytes they mean.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

// Every read past the end gives zeros or nothing.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  [[nodiscard]] bool empty() const { return rest_.empty(); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(number(1)); }
  // Big-endian, `width` bytes (at most 8).
  std::uint64_t number(std::size_t width) {
    std::uint64_t value = 0;
    for (const auto part : take(width)) value = value << 8U | part;
    return value;
  }
  // At most `count` bytes.
  std::span<const std::uint8_t> take(std::size_t count) {
    const auto part = rest_.first(std::min(count, rest_.size()));
    rest_ = rest_.subspan(part.size());
    return part;
  }
  // A two-byte big-endian length, then that many bytes (or what is left).
  std::string text() {
    const auto part = take(number(2));
    return {part.begin(), part.end()};
  }
  std::span<const std::uint8_t> rest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

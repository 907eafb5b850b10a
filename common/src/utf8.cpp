/*
 * Checks, decodes and repairs UTF-8 under the strict rules: no overlong forms, no surrogates and
 * nothing above U+10FFFF. is_valid_utf8 rebuilds each code point and range-checks it. decode_first
 * and to_utf8_lossy share shape_of and fitting_bytes, which reject bad forms already at the second
 * byte, so the maximal ill-formed subpart is known without decoding.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace common {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t min = 0;
    std::uint32_t c = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c = lead & 0x07;
    } else {
      return false;
    }
    // Fewer than `extra` bytes follow the lead; "\xc3" alone gives 1 <= 1 and fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    // min rejects overlong forms such as C0 AF, which builds '/' (0x2F), a value below 0x80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence that `lead` starts and the allowed range of its second byte
// (Unicode table 3-7); 0 for a byte that cannot start a sequence.
struct SequenceShape {
  int length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

SequenceShape shape_of(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  // The second-byte limits rule out overlong E0 80..9F, surrogates ED A0..BF, and F4 90.. above
  // U+10FFFF. C0, C1 and F5..FF start nothing.
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes of the sequence that `bytes` starts with fit its shape: all of them
// (shape.length) for a well-formed sequence, fewer for the maximal ill-formed subpart.
int fitting_bytes(std::string_view bytes, const SequenceShape& shape) {
  int valid = 1;
  while (valid < shape.length && static_cast<std::size_t>(valid) < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(valid)]);
    const bool fits = valid == 1 ? byte >= shape.second_min && byte <= shape.second_max : (byte & 0xC0) == 0x80;
    if (!fits) break;
    ++valid;
  }
  // The result is at least 1 even for a bad second byte or cut input; "\xe2\x82x" gives 2.
  return valid;
}

}  // namespace

std::optional<Decoded> decode_first(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  const auto shape = shape_of(lead);
  if (shape.length == 0 || fitting_bytes(bytes, shape) != shape.length) return std::nullopt;
  constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The shape has already excluded every bad value, so no range check follows. Index 1 keeps all
  // seven bits of an ASCII byte.
  char32_t character = lead & kLeadBits[shape.length];
  for (int i = 1; i < shape.length; ++i) {
    character = (character << 6) | (static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]) & 0x3F);
  }
  return Decoded{character, static_cast<std::size_t>(shape.length)};
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto shape = shape_of(static_cast<std::uint8_t>(bytes[i]));
    if (shape.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    const int valid = fitting_bytes(bytes.substr(i), shape);
    if (valid == shape.length) {
      out.append(bytes.substr(i, valid));
    } else {
      out += kReplacement;
    }
    // Advancing by `valid` (at least 1) gives one replacement per maximal subpart. ED A0 80 gives
    // three: A0 fails ED's range, and A0 and 80 each start nothing.
    i += valid;
  }
  return out;
}

}  // namespace common

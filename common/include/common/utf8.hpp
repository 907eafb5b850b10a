#pragma once
// UTF-8 checks for text that arrives from outside (files, frames, descriptors).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
[[nodiscard]] inline bool is_valid_utf8(std::span<const std::byte> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The character that the well-formed sequence at the start of `bytes` encodes, and that
// sequence's length; nothing when `bytes` is empty or does not start with one (a stray
// or cut sequence, an overlong form, a surrogate, a value above U+10FFFF).
struct Decoded {
  char32_t character;
  std::size_t length;
};
[[nodiscard]] std::optional<Decoded> decode_first(std::string_view bytes);

// The text with every malformed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode recommendation), so readers see where bytes were bad.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

}  // namespace common

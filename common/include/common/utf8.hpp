#pragma once
// UTF-8 checks for text that arrives from outside (files, frames, descriptors).

#include <cstddef>
#include <span>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
[[nodiscard]] inline bool is_valid_utf8(std::span<const std::byte> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace common

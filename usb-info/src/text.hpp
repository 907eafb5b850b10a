#pragma once
// Text helpers shared by the modules of the library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace usb_info::detail {

// Without the white space at both ends: ASCII white space and the other Unicode
// White_Space characters (no-break space, ideographic space, ...) in UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// UTF-16LE code units (a string descriptor's body) as libusb's ASCII reader gives them:
// one character per unit, '?' for a unit outside ASCII, and no more than a buffer of
// `buffer_size` bytes holds beside its terminating zero. A last odd byte is no unit.
[[nodiscard]] std::string ascii_from_utf16le(std::span<const std::uint8_t> units, std::size_t buffer_size);

// The same reading of a text that the kernel keeps as UTF-8: '?' for every UTF-16 unit of
// a character outside ASCII (one for a character of the Basic Multilingual Plane, two for
// one beyond it), under the same bound. A byte that starts no UTF-8 character counts as
// one unit outside ASCII.
[[nodiscard]] std::string ascii_from_utf8(std::string_view text, std::size_t buffer_size);

}  // namespace usb_info::detail

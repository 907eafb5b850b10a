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

}  // namespace usb_info::detail

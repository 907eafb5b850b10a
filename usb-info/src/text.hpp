#pragma once
// Text helpers shared by the modules of the library.

#include <string_view>

namespace usb_info::detail {

// Without the white space at both ends: ASCII white space and the other Unicode
// White_Space characters (no-break space, ideographic space, ...) in UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace usb_info::detail

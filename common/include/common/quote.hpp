#pragma once
// The quoted form used in log lines and error texts: between double quotes (single
// quotes for one character), a backslash before an embedded quote or backslash, and
// the usual backslash escapes for control characters (\t \r \n \0, else \u{1b}).

#include <string>
#include <string_view>

namespace common {

[[nodiscard]] std::string quote(std::string_view text);
// One Unicode scalar value, e.g. '#' or '\''.
[[nodiscard]] std::string quote_char(char32_t c);

}  // namespace common

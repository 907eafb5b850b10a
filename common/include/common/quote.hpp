#pragma once
// The quoted form used in log lines and error texts: between double quotes (single
// quotes for one character), a backslash before an embedded quote or backslash, and
// the usual backslash escapes for control characters (\t \r \n \0, else \u{1b}).
// Other characters that would not show as themselves (format characters such as
// U+200B or U+202E, spaces other than U+0020, line and paragraph separators, private
// use, surrogates, noncharacters) are written \u{...} too, and each byte that does not
// belong to a well-formed UTF-8 sequence \xNN: whatever comes in, the result is valid
// UTF-8 without control characters.

#include <string>
#include <string_view>

namespace common {

[[nodiscard]] std::string quote(std::string_view text);
// One Unicode scalar value, e.g. '#' or '\''.
[[nodiscard]] std::string quote_char(char32_t c);

}  // namespace common

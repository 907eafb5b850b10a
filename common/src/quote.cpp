#include "common/quote.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "common/utf8.hpp"

namespace common {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that show nothing, or something other than themselves, when printed:
// controls, format characters (zero-width and direction marks, bidirectional
// overrides, the byte order mark, tags), every space but U+0020, line and paragraph
// separators, surrogates and private use. Sorted and apart, for a binary search.
constexpr std::array<Range, 25> kInvisible{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
}};

constexpr bool sorted_and_apart(const auto& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i - 1].last >= ranges[i].first) return false;
  }
  return true;
}
static_assert(sorted_and_apart(kInvisible));

bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

bool is_invisible(char32_t c) {
  if (c > 0x10FFFF || is_noncharacter(c)) return true;
  // The last range that starts at or before c, if c is inside it.
  const auto after = std::ranges::upper_bound(kInvisible, c, {}, &Range::first);
  return after != kInvisible.begin() && c <= std::prev(after)->last;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Escapes one character; `quote_mark` is the delimiter that needs escaping. Only
// visible characters are written as themselves, so the result is always valid UTF-8
// without control characters, whatever `c` is.
void append_escaped(std::string& out, char32_t c, char quote_mark) {
  switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote_mark)) {
    out += '\\';
    out += quote_mark;
  } else if (is_invisible(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_first(text.substr(i));
    if (!decoded) {
      // A byte that starts no well-formed sequence shows as itself in hexadecimal; the
      // bytes after it are looked at afresh.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    append_escaped(out, decoded->character, '"');
    i += decoded->length;
  }
  out += '"';
  return out;
}

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace common

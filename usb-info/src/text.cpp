/*
 * Trims ASCII and Unicode white space from the ends of a string view, and turns descriptor text
 * into bounded ASCII the way libusb's ASCII string reader does. trim_white_space removes one
 * white-space character per step, using leading_space and trailing_space. The two ascii_from_
 * functions share one bound: at most buffer_size - 1 characters come out. The UTF-8 reader counts
 * UTF-16 units, so it gives the same text as the UTF-16LE reader does for the same string.
 */
#include "text.hpp"

#include <algorithm>
#include <array>

#include "common/utf8.hpp"

namespace usb_info::detail {

namespace {

// The UTF-8 forms of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Space, plus the range from tab to carriage return, which takes in line feed, vertical tab and
// form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the byte length of one white-space character at the start, or 0. A cut sequence such as
// "\xc2" matches no entry, so it is kept.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// Loops because each call strips a single character, of one byte or several. The result is a view
// into the caller's text.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// Joins each pair of bytes low byte first. With "ACME" and buffer_size 4, most is 3, so the result
// is "ACM". A buffer_size of 0 gives an empty result.
std::string ascii_from_utf16le(std::span<const std::uint8_t> units, std::size_t buffer_size) {
  std::string text;
  const std::size_t most = buffer_size == 0 ? 0 : buffer_size - 1;
  for (std::size_t at = 0; at + 1 < units.size() && text.size() < most; at += 2) {
    const unsigned unit = units[at] | (units[at + 1] << 8);
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

std::string ascii_from_utf8(std::string_view text, std::size_t buffer_size) {
  std::string ascii;
  const std::size_t most = buffer_size == 0 ? 0 : buffer_size - 1;
  while (!text.empty() && ascii.size() < most) {
    const auto decoded = common::decode_first(text);
    if (decoded && decoded->character < 0x80) {
      ascii += static_cast<char>(decoded->character);
    } else {
      const bool pair = decoded && decoded->character >= 0x10000;
      // A character beyond the Basic Multilingual Plane counts two units, but min keeps the bound.
      // With 126 'L's and such a character under buffer 128, only one '?' fits.
      ascii.append(std::min<std::size_t>(pair ? 2 : 1, most - ascii.size()), '?');
    }
    text.remove_prefix(decoded ? decoded->length : 1);
  }
  return ascii;
}

}  // namespace usb_info::detail

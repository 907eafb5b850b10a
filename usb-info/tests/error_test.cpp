/*
 * Tests the text of each error kind and the mapping from libusb codes to UsbError short names and
 * texts. It also tests the text helpers: white-space trimming, the bounded ASCII reading of
 * UTF-16LE units, and that reading a UTF-8 string gives the same result as reading its UTF-16
 * units.
 */
#include "usb_info/error.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <string>
#include <vector>

#include "text.hpp"

namespace usb_info {
namespace {

TEST(UsbInfoError, EachKindRendersItsText) {
  EXPECT_EQ(Error::usb(UsbError::Access).text(), "Access denied (insufficient permissions)");
  // An I/O error renders the system's message followed by its errno value.
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "I/O Error No such file or directory (os error 2)");
  EXPECT_EQ(Error::json("bad key").text(), "JSON Error bad key");
  EXPECT_EQ(Error::parser("line 3").text(), "Parser Error: line 3");
  EXPECT_EQ(Error::already_set().text(), "Already Set");
  EXPECT_EQ(Error::unknown_type().text(), "Unknown Type");
  EXPECT_EQ(Error::device_not_found().text(), "Device Not Found");
}

TEST(UsbInfoError, LibusbCodesMapToTextsAndShortNames) {
  struct Case {
    int code;
    std::string_view short_name;
    std::string_view text;
  };
  // -1234 lies outside libusb's codes, and 0 is success; both fall back to Other.
  const Case cases[] = {
      {LIBUSB_ERROR_IO, "Io", "Input/Output error"},
      {LIBUSB_ERROR_INVALID_PARAM, "InvalidParam", "Invalid parameter"},
      {LIBUSB_ERROR_ACCESS, "Access", "Access denied (insufficient permissions)"},
      {LIBUSB_ERROR_NO_DEVICE, "NoDevice", "No such device (it may have been disconnected)"},
      {LIBUSB_ERROR_NOT_FOUND, "NotFound", "Entity not found"},
      {LIBUSB_ERROR_BUSY, "Busy", "Resource busy"},
      {LIBUSB_ERROR_TIMEOUT, "Timeout", "Operation timed out"},
      {LIBUSB_ERROR_OVERFLOW, "Overflow", "Overflow"},
      {LIBUSB_ERROR_PIPE, "Pipe", "Pipe error"},
      {LIBUSB_ERROR_INTERRUPTED, "Interrupted", "System call interrupted (perhaps due to signal)"},
      {LIBUSB_ERROR_NO_MEM, "NoMem", "Insufficient memory"},
      {LIBUSB_ERROR_NOT_SUPPORTED, "NotSupported", "Operation not supported or unimplemented on this platform"},
      {LIBUSB_ERROR_OTHER, "Other", "Other error"},
      {-1234, "Other", "Other error"},
      {0, "Other", "Other error"},
  };
  for (const auto& [code, short_form, message] : cases) {
    const UsbError error = usb_error_from_libusb(code);
    // Streaming the code into the failure message names the case that failed.
    EXPECT_EQ(short_name(error), short_form) << code;
    EXPECT_EQ(text(error), message) << code;
  }
  // These two kinds come from no libusb code, so their texts are checked directly.
  EXPECT_EQ(text(UsbError::BadDescriptor), "Malformed descriptor");
  EXPECT_EQ(text(UsbError::BadUnicode), "Malformed Unicode string");
}

TEST(TrimWhiteSpace, AsciiAndUnicodeSpacesAtBothEnds) {
  // The cases cover several ASCII controls, several non-ASCII spaces, text that is all space, and
  // empty text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  ACME Corp  ", "ACME Corp"},
      {"\t\r\n\v\fx y\n", "x y"},
      {"\u00a0\u2003name\u3000\u205f", "name"},
      {"   ", ""},
      {"", ""},
      {"\xc2", "\xc2"},  // a cut sequence is not white space
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(detail::trim_white_space(input), expected) << input;
}

// UTF-16 text as the little-endian bytes of a string descriptor's body.
std::vector<std::uint8_t> units(std::u16string_view text) {
  // Appends each unit's low byte, then its high byte, as a descriptor's body holds them.
  std::vector<std::uint8_t> bytes;
  for (const char16_t unit : text)
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(unit & 0xff), static_cast<std::uint8_t>(unit >> 8)});
  return bytes;
}

TEST(AsciiFromUtf16le, OneCharacterPerUnitWithinTheBuffer) {
  // 200 units exceed the 128-byte buffer, so the first case checks that output is cut at 127
  // characters.
  const std::u16string long_text(200, u'L');
  struct Case {
    std::vector<std::uint8_t> units;
    std::size_t buffer_size;
    std::string expected;
  };
  const Case cases[] = {
      {units(long_text), 128, std::string(127, 'L')},  // the buffer keeps a byte for its zero
      {units(u"ACME"), 128, "ACME"},
      {units(u"ACME"), 4, "ACM"},
      {units(u"Caf\u00e9 \u20ac"), 128, "Caf? ?"},
      {units(u"A\u0141"), 128, "A?"},  // a high byte makes a unit non-ASCII too
      {{'A', 0, 'B'}, 128, "A"},       // a last odd byte is no unit
      {{}, 128, ""},
      {units(u"x"), 0, ""},
  };
  for (const auto& [bytes, buffer_size, expected] : cases) {
    EXPECT_EQ(detail::ascii_from_utf16le(bytes, buffer_size), expected) << expected;
  }
}

// The kernel's UTF-8 copy of a string reads as libusb's reading of its UTF-16 units,
// however the units fall against the buffer's end.
TEST(DeviceStringText, FromUtf8IsTheReadingOfItsUtf16Units) {
  // Each case holds one text in both encodings and a buffer size for both readers.
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::size_t buffer_size;
  };
  const std::string camera = "\xf0\x9f\x93\xb7";  // U+1F4F7
  // With 126 'L's, only the first unit of the surrogate pair fits under 127 characters, so both
  // readers add a single '?'. With buffer 4, two pairs make four units, but only three '?' fit.
  const Case cases[] = {
      {"ACME", u"ACME", 128},
      {"Caf\xc3\xa9 \xe2\x82\xac", u"Caf\u00e9 \u20ac", 128},
      {"\xe6\xa0\xaa\xe5\xbc\x8f", u"\u682a\u5f0f", 128},
      {"Cam " + camera, u"Cam \U0001F4F7", 128},
      {std::string(300, 'L'), std::u16string(300, u'L'), 128},
      {std::string(126, 'L') + camera, std::u16string(126, u'L') + u"\U0001F4F7", 128},  // half a pair fits
      {camera + camera, u"\U0001F4F7\U0001F4F7", 4},
      {"A\tB\n", u"A\tB\n", 128},
      {"", u"", 128},
      {"x", u"x", 0},
  };
  // Compares the UTF-8 reader against the UTF-16LE reader rather than against fixed strings, so
  // the two must agree at every cut.
  for (const auto& [utf8, utf16, buffer_size] : cases) {
    EXPECT_EQ(detail::ascii_from_utf8(utf8, buffer_size), detail::ascii_from_utf16le(units(utf16), buffer_size))
        << utf8;
  }
  // Bytes that are no UTF-8 (never from the kernel) count one unit each.
  EXPECT_EQ(detail::ascii_from_utf8("A\xff\xc3"
                                    "B",
                                    128),
            "A??B");
}

}  // namespace
}  // namespace usb_info

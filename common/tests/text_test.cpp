/*
 * Checks quote and quote_char against fixed expected strings, then uses exhaustive and random
 * input to show that quoted text is always valid UTF-8 without control bytes. It also tests
 * decode_first, is_valid_utf8 and to_utf8_lossy on well-formed, cut, overlong, surrogate and
 * out-of-range sequences.
 */
#include "common/quote.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

TEST(Quote, EscapesQuotesBackslashesControlsInvisiblesAndMalformedBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Ordinary text stands as itself.
      {"/etc/plugvigil/plugvigil.conf", "\"/etc/plugvigil/plugvigil.conf\""},
      {"it's", "\"it's\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"", "\"\""},
      // Quotes, backslashes and controls.
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string_view("\0\x1b\x7f", 3), "\"\\0\\u{1b}\\u{7f}\""},
      {"\xc2\x85\xc2\x9b", "\"\\u{85}\\u{9b}\""},  // C1 controls
      // Invisible characters: format, spaces other than U+0020, separators, private use,
      // noncharacters, tags.
      {"a\xe2\x80\x8b"
       "b",
       "\"a\\u{200b}b\""},  // zero-width space
      {"\xe2\x80\xae"
       "evil",
       "\"\\u{202e}evil\""},                       // right-to-left override
      {"\xef\xbb\xbfx", "\"\\u{feff}x\""},         // byte order mark
      {"\xc2\xa0\xc2\xad", "\"\\u{a0}\\u{ad}\""},  // no-break space, soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},
      {"\xe3\x80\x80", "\"\\u{3000}\""},
      {"\xee\x80\x80\xef\xbf\xbf", "\"\\u{e000}\\u{ffff}\""},
      {"\xf3\xa0\x81\x81", "\"\\u{e0041}\""},
      // Bytes that are not well-formed UTF-8, one escape each.
      {"bad\xff", "\"bad\\xff\""},
      {"\xc0\xaf\xc0\x80", "\"\\xc0\\xaf\\xc0\\x80\""},           // overlong forms, NUL among them
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                    // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},           // above U+10FFFF
      {"\xe2\x82x", "\"\\xe2\\x82x\""},                           // cut short
      {"\xf8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\""},  // five-byte form
  };
  // PrintToString shows a failing input with its bytes escaped, since raw bytes would not print
  // legibly.
  for (const auto& [in, out] : cases) EXPECT_EQ(common::quote(in), out) << testing::PrintToString(in);
}

// Whatever the bytes, the quoted form is valid UTF-8 without a single control byte.
TEST(Quote, NeverCarriesControlBytesOrMalformedText) {
  // Raw tab, newline or escape bytes in the output fail this check even when the text is valid
  // UTF-8.
  const auto clean = [](const std::string& quoted) {
    return common::is_valid_utf8(quoted) &&
           std::ranges::none_of(quoted, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  // All 65,536 two-byte inputs, pairing every lead byte with every second byte, including cut
  // multibyte starts.
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const char bytes[] = {static_cast<char>(first), static_cast<char>(second)};
      ASSERT_TRUE(clean(common::quote(std::string_view(bytes, 2)))) << first << " " << second;
    }
  }
  // A fixed seed keeps the run reproducible, so a failure can be replayed.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0x80, 0xff);
  for (int i = 0; i < 100'000; ++i) {
    // Lead bytes E0 through F4 (0xE0 + 0..0x14), each followed by three bytes from 0x80..0xFF,
    // exercise the three- and four-byte forms and their second-byte limits, which the two-byte
    // loop cannot reach fully.
    std::string text = {static_cast<char>(0xe0 + i % 0x15)};
    for (int k = 0; k < 3; ++k) text += static_cast<char>(byte(random));
    ASSERT_TRUE(clean(common::quote(text))) << testing::PrintToString(text);
  }
  // Surrogates, values above U+10FFFF and a C1 control must still come out escaped, since
  // quote_char takes any char32_t.
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}, char32_t{0x9F}}) {
    ASSERT_TRUE(clean(common::quote_char(c))) << static_cast<std::uint32_t>(c);
  }
}

TEST(Quote, QuotesOneCharacterWithSingleQuotes) {
  EXPECT_EQ(common::quote_char(U'#'), "'#'");
  EXPECT_EQ(common::quote_char(U'\''), "'\\''");
  EXPECT_EQ(common::quote_char(U'"'), "'\"'");
  EXPECT_EQ(common::quote_char(U'\u00e9'), "'\xc3\xa9'");
  EXPECT_EQ(common::quote_char(U'\u200b'), "'\\u{200b}'");
  EXPECT_EQ(common::quote_char(char32_t{0xDC00}), "'\\u{dc00}'");
}

TEST(Utf8, DecodesTheFirstWellFormedSequence) {
  using common::Decoded;
  // nullopt marks inputs that must not decode; otherwise the pair holds the character and its byte
  // length.
  const std::pair<std::string_view, std::optional<std::pair<char32_t, std::size_t>>> cases[] = {
      {"a", std::pair{U'a', 1}},
      {"\xc3\xa9x", std::pair{U'\u00e9', 2}},
      {"\xe2\x82\xac", std::pair{U'\u20ac', 3}},
      {"\xf0\x9f\x98\x80", std::pair{U'\U0001f600', 4}},
      {"", std::nullopt},
      {"\x80", std::nullopt},
      {"\xc0\xaf", std::nullopt},
      {"\xed\xa0\x80", std::nullopt},
      {"\xf4\x90\x80\x80", std::nullopt},
      {"\xe2\x82", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) {
    const auto decoded = common::decode_first(bytes);
    // Presence is compared first, so the dereferences below run only when both sides hold a value.
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << testing::PrintToString(bytes);
    if (decoded) {
      EXPECT_EQ(decoded->character, expected->first);
      EXPECT_EQ(decoded->length, expected->second);
    }
  }
}

TEST(Utf8, AcceptsValidTextAndRejectsMalformedSequences) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated three-byte form
      {"ok\x80", false},            // stray continuation byte
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(common::is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, LossyTextReplacesEachMaximalBadSubpartOnce) {
  // A cut sequence takes one replacement for its whole fitting prefix. Overlong and surrogate
  // forms take one per byte, because their second byte already fails.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated: one replacement
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong: both bytes bad
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
  };
  // The last case keeps the four-byte emoji and replaces only the stray 0x80 after it.
  for (const auto& [in, out] : cases) EXPECT_EQ(common::to_utf8_lossy(in), out) << testing::PrintToString(in);
}

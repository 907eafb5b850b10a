#include "common/quote.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

TEST(Quote, EscapesQuotesBackslashesAndControlCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/etc/plugvigil/plugvigil.conf", "\"/etc/plugvigil/plugvigil.conf\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string_view("\0\x1b", 2), "\"\\0\\u{1b}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::quote(in), out) << in;
}

TEST(Quote, QuotesOneCharacterWithSingleQuotes) {
  EXPECT_EQ(common::quote_char(U'#'), "'#'");
  EXPECT_EQ(common::quote_char(U'\''), "'\\''");
  EXPECT_EQ(common::quote_char(U'"'), "'\"'");
  EXPECT_EQ(common::quote_char(U'\u00e9'), "'\xc3\xa9'");
}

TEST(Utf8, AcceptsValidTextAndRejectsMalformedSequences) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xff", false},
      {"\xc3", false},                 // truncated
      {"\xc0\xaf", false},             // overlong '/'
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xe2\x82", false},             // truncated three-byte form
      {"ok\x80", false},               // stray continuation byte
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(common::is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, LossyTextReplacesEachMaximalBadSubpartOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                          // truncated: one replacement
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong: both bytes bad
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::to_utf8_lossy(in), out) << testing::PrintToString(in);
}

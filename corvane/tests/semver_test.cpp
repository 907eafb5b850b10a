/*
 * Checks SemVer::parse on three decimal parts without leading zeros, an optional prerelease after
 * - and an optional build after +, with to_string giving back the exact text. Every other text
 * must fail as VersionError and name the input.
 */
#include "corvane/semver.hpp"

#include <gtest/gtest.h>

using corvane::ErrorKind;
using corvane::SemVer;

// The aggregate order is major, minor, patch, prerelease, build. A build may keep leading zeros as
// in 001, while a numeric prerelease such as 01 is refused, and the largest 64-bit value is a
// valid major.
TEST(SemVer, ReadsEveryPartAndWritesItBack) {
  const struct {
    std::string_view text;
    SemVer version;
  } cases[] = {
      {"0.1.0", {0, 1, 0, "", ""}},
      {"1.1.0", {1, 1, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1.x-y", {1, 0, 0, "alpha.1.x-y", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"1.0.0-rc.1+build.5-a", {1, 0, 0, "rc.1", "build.5-a"}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    const auto parsed = SemVer::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.version) << c.text;
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(SemVer, RefusesAnythingButTheExactForm) {
  // 18446744073709551616 is one past the 64-bit range.
  for (std::string_view text : {"",           "1",        "1.2",       "1.2.3.4",    "v1.2.3",
                                " 1.2.3",     "1.2.3 ",   "01.2.3",    "1.02.3",     "1.2.03",
                                "1.2.-3",     "1.2.x",    "1..3",      "1.2.3-",     "1.2.3+",
                                "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "1.2.3+a..b", "18446744073709551616.0.0",
                                "+1.2.3",     "-1.2.3"}) {
    const auto parsed = SemVer::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::VersionError) << text;
    EXPECT_NE(parsed.error().text().find(text), std::string::npos) << parsed.error().text();
  }
}

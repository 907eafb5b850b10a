/*
 * Tests the filter table by table, the capture path end to end, and level names and parsing.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

using logging::Filter;
using logging::Level;

TEST(LogFilter, ChoosesTheLongestMatchingTargetAndFallsBackToTheDefault) {
  struct Case {
    std::string_view spec;
    std::string_view target;
    Level expected;
  };
  // Each row is spec, target and expected level. The two ombu rows swap directive order to show
  // the longest name wins either way, and "usb_info" is a bare target rather than the level
  // "info", so it allows Trace below it.
  const Case cases[] = {
      {"", "plugvigil", Level::Info},
      {"debug", "corvane::mqtt::client", Level::Debug},
      {"corvane=debug,info", "corvane", Level::Debug},
      {"corvane=debug,info", "corvane::mqtt::client", Level::Debug},
      {"corvane=debug,info", "corvanex", Level::Info},  // a prefix of the name is not a parent
      {"corvane=debug,plugvigil::monitor=trace,info", "plugvigil", Level::Info},
      {"corvane=debug,plugvigil::monitor=trace,info", "plugvigil::monitor", Level::Trace},
      {"corvane=error,corvane::ombu=trace", "corvane::ombu::client", Level::Trace},
      {"corvane::ombu=trace,corvane=error", "corvane::ombu::client", Level::Trace},
      {"corvane=bogus,warn", "corvane", Level::Warn},  // invalid directive ignored
      {"usb_info", "usb_info::usb_portmap", Level::Trace},
      {"OFF", "plugvigil", Level::Off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expected) << c.spec << " / " << c.target;
  }
}

TEST(LogCapture, RecordsOnlyWhatPassesTheFilterWithFormattedText) {
  // Debug is allowed for corvane and below and Warn elsewhere, so the plugvigil debug line must
  // not be recorded.
  logging::Capture capture("corvane=debug,warn");
  logging::debug("corvane::config", "value {} of {}", 1, "two");
  logging::debug("plugvigil", "hidden");
  logging::warn("plugvigil", "shown");
  const auto records = capture.records();
  // Exactly two records show that "hidden" was left out.
  ASSERT_EQ(records.size(), 2U);
  EXPECT_TRUE(capture.has(Level::Debug, "corvane::config", "value 1 of two"));
  EXPECT_TRUE(capture.has(Level::Warn, "plugvigil", "shown"));
  EXPECT_EQ(capture.texts("plugvigil"), std::vector<std::string>{"shown"});
}

TEST(LogLevels, NamesAreUpperCaseAndParseIgnoresCase) {
  EXPECT_EQ(logging::level_name(Level::Error), "ERROR");
  EXPECT_EQ(logging::level_name(Level::Trace), "TRACE");
  EXPECT_EQ(logging::parse_level("Debug"), Level::Debug);
  // Unknown names give nullopt rather than a fallback level.
  EXPECT_EQ(logging::parse_level("verbose"), std::nullopt);
}

/*
 * Checks configuration parsing, file loading, debug rendering, duration formatting and error text
 * against tables of cases, naming the failing case in each message.
 */
#include "plugvigil/config.hpp"
#include "test_support/process.hpp"

#include <gtest/gtest.h>

using plugvigil::Config;
using plugvigil::Duration;
using plugvigil::ErrorKind;
using plugvigil::ScanAfterEventConfig;

namespace {
Config with_scan(bool enable, Duration debounce) {
  Config config;
  config.scan_after_event = {.enable = enable, .debounce = debounce};
  return config;
}
}  // namespace

TEST(ServiceConfig, ParsesEveryAcceptedFormWithBothLevelsOfDefaults) {
  struct Case {
    std::string_view name;
    std::string_view toml;
    Config expected;
  };
  Config filtered;
  filtered.filters = {{"a", "b"}, {"c", "d"}};
  // With no scan_after_event section the result is Config{}, whose debug form shows enable true
  // and a 1s debounce. Once the section exists, any key it lacks takes its value from
  // with_scan(false, {}). The array form carries whole seconds out of nanos, so [0, 1500000000]
  // becomes {1, 500000000}.
  const Case cases[] = {
      {"empty file", "", Config{}},
      {"only the header", "[scan_after_event]\n", with_scan(false, {})},
      {"only enable", "[scan_after_event]\nenable = true\n", with_scan(true, {})},
      {"full example", "[scan_after_event]\nenable = true\ndebounce = { secs = 1, nanos = 0 }\n", Config{}},
      {"array debounce with carry", "scan_after_event = { enable = true, debounce = [0, 1500000000] }",
       with_scan(true, {1, 500'000'000})},
      {"table debounce", "[scan_after_event.debounce]\nsecs = 2\nnanos = 500000000\n",
       with_scan(false, {2, 500'000'000})},
      {"filters", "filters = [[\"a\", \"b\"], [\"c\", \"d\"]]", filtered},
      {"unrelated sections and keys", "top = 1\n[mqtt]\nuri = \"x\"\n[scan_after_event]\nenable = true\nother = 3\n",
       with_scan(true, {})},
      {"only client sections", "[[clients]]\nkind = \"ombu\"\n", Config{}},
  };
  for (const auto& c : cases) {
    auto parsed = plugvigil::parse_config(c.toml);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(ServiceConfig, RejectsEveryMalformedFormAsTomlError) {
  // Covers wrong value types, the wrong number of duration parts, a missing duration key,
  // out-of-range parts, a duplicate key and text that is not TOML. Every case must fail as a Toml
  // error, never as some other kind.
  const std::string_view cases[] = {
      "scan_after_event = { debounce = 1 }",
      "scan_after_event = { debounce = [1] }",
      "scan_after_event = { debounce = [1, 2, 3] }",
      "scan_after_event = { debounce = [1, \"x\"] }",
      "scan_after_event = { debounce = { secs = 1 } }",
      "scan_after_event = { debounce = { nanos = 1 } }",
      "scan_after_event = { debounce = [-1, 0] }",
      "scan_after_event = { debounce = [0, 4294967296] }",
      "scan_after_event = { enable = \"yes\" }",
      "scan_after_event = 3",
      "filters = { a = \"b\" }",
      "filters = [[\"a\"]]",
      "filters = [[\"a\", 1]]",
      "filters = [\"a\", \"b\"]",
      "[scan_after_event]\nenable = true\nenable = false\n",
      "this is not toml",
  };
  for (const auto text : cases) {
    auto parsed = plugvigil::parse_config(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Toml) << text;
    EXPECT_TRUE(parsed.error().text().starts_with("TOML Error ")) << parsed.error().text();
  }
}

TEST(ServiceConfig, LoadingFailsWithIoWhenTheFileCannotBeReadOrIsNotUtf8) {
  test_support::TempDir dir;
  // The file holds bytes that are not valid UTF-8, which loading reports as an I/O error rather
  // than a TOML one.
  const auto not_utf8 = dir.write("bad.conf", "filters = [[\"\xff\", \"b\"]]\n");
  std::filesystem::create_directory(dir.path() / "dir.conf");
  // A directory, a missing file and an unreadable stream must each yield the OS message and number
  // through Error::io.
  const std::pair<std::filesystem::path, std::string_view> cases[] = {
      {not_utf8, "I/O Error stream did not contain valid UTF-8"},
      {dir.path() / "dir.conf", "I/O Error Is a directory (os error 21)"},
      {dir.path() / "missing.conf", "I/O Error No such file or directory (os error 2)"},
      // Opens, then every read fails: an error, never an empty file.
      {"/proc/self/mem", "I/O Error Input/output error (os error 5)"},
  };
  for (const auto& [path, text] : cases) {
    auto loaded = plugvigil::load_config(path);
    ASSERT_FALSE(loaded.has_value()) << path;
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Io) << path;
    EXPECT_EQ(loaded.error().text(), text) << path;
  }
  // A readable, valid file must load to the same value parse_config gives for its text.
  const auto good = dir.write("good.conf", "[scan_after_event]\nenable = true\n");
  EXPECT_EQ(plugvigil::load_config(good), with_scan(true, {}));
}

TEST(ServiceConfig, DebugFormNamesEveryFieldWithShortDurations) {
  EXPECT_EQ(plugvigil::debug_form(Config{}),
            "Config { filters: [], scan_after_event: ScanAfterEventConfig { enable: true, debounce: 1s } }");
  Config config = with_scan(false, {0, 500'000'000});
  // A quote inside a filter name must come out escaped in the debug form, and the debounce uses
  // the short duration form.
  config.filters = {{"a\"", "b"}};
  EXPECT_EQ(plugvigil::debug_form(config),
            "Config { filters: [(\"a\\\"\", \"b\")], scan_after_event: ScanAfterEventConfig { enable: false, debounce: "
            "500ms } }");
}

TEST(Durations, ShortHumanForm) {
  // The largest unit that keeps the value at one or more is chosen, with trailing zeros dropped.
  // For example, 1,250,000 ns gives 1.25ms, and 1 s plus 1 ns keeps all nine digits. Seconds is
  // the largest unit, so 90 s stays 90s.
  const std::pair<Duration, std::string_view> cases[] = {
      {{1, 0}, "1s"},           {{1, 500'000'000}, "1.5s"}, {{0, 500'000'000}, "500ms"},
      {{0, 0}, "0ns"},          {{0, 999}, "999ns"},        {{0, 2'500}, "2.5\u00b5s"},
      {{1, 1}, "1.000000001s"}, {{0, 1'250'000}, "1.25ms"}, {{90, 0}, "90s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(plugvigil::format_duration(duration), text);
  // to_chrono folds both parts into one duration, so 1 s plus 500,000,000 ns gives 1500 ms.
  EXPECT_EQ((Duration{1, 500'000'000}.to_chrono()), std::chrono::milliseconds(1500));
}

TEST(ServiceError, EveryKindRendersItsFixedText) {
  using plugvigil::Error;
  // Each kind has its own prefix, USB text appears bare, and the three kinds without detail render
  // fixed words.
  const std::pair<Error, std::string_view> cases[] = {
      {Error::io("No such file or directory (os error 2)"), "I/O Error No such file or directory (os error 2)"},
      {Error::toml("expected value"), "TOML Error expected value"},
      {Error::json("bad"), "JSON Error bad"},
      {Error::usb("Entity not found"), "Entity not found"},
      {Error::parser("x"), "Parser Error: x"},
      {Error::already_set(), "Already Set"},
      {Error::unknown_type(), "Unknown Type"},
      {Error::internal_channel(), "Internal Channel Error"},
      {Error::messaging("Disconnected"), "Messaging Error Disconnected"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

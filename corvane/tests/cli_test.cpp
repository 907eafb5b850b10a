/*
 * Tests the common command line that corvane::cli::app builds and corvane::cli::parse runs, with
 * parse's output and error streams captured into strings. Help and version end with status 0 and
 * text only on the output stream. A malformed line ends with status 2 and the usage on the error
 * stream. A line that parses returns no status, and value and flag then read the results from the
 * command by long name.
 */
#include "corvane/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

using ::testing::HasSubstr;

namespace {

// An empty status means the line parsed and the program goes on; otherwise it holds the exit
// status.
struct Parsed {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Parsed parse(CLI::App& command, std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  auto status = corvane::cli::parse(command, std::move(args), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace

TEST(CommonCommand, HelpListsEveryOptionWithItsValueNameAndText) {
  auto command = corvane::cli::app("plugvigil", "0.3.2");
  const auto parsed = parse(*command, {"-?"});
  EXPECT_EQ(parsed.status, 0);
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"-?,--help", "Print help information"},
      {"-v,--version", "Print version"},
      {"-c,--config FILE", "Use a configuration file"},
      {"-U,--uri URI", "The server's full connection URI"},
      {"-u,--user USER", "The user name"},
      {"-P,--password PASSWORD", "The password"},
      {"--env", "Get URI & creds from the Velna environment vars"},
      {"-m,--mqtt", "Request an MQTT client"},
      {"-5,--mqttv5", "Request an MQTT v5 client"},
      {"-3,--mqttv3", "Request an MQTT v3 client"},
      {"--client-id ID", "The MQTT Client ID (MQTT only)"},
      {"-z,--ombu", "Request a OMBU client"},
  };
  // Each row's names must be found past the previous row's, so the table fixes the order; since
  // last starts at 0, the help must not begin with the first option.
  std::size_t last = 0;
  for (const auto& [names, text] : rows) {
    const auto at = parsed.out.find(names);
    ASSERT_NE(at, std::string::npos) << names;
    EXPECT_GT(at, last) << names << " is out of order";
    // The text is searched from its names onward, so it must come after them, though not
    // necessarily on the same line.
    EXPECT_NE(parsed.out.find(text, at), std::string::npos) << text;
    last = at;
  }
  // The long help flag ends with status 0 for any name and version.
  EXPECT_EQ(parse(*corvane::cli::app("x", "1"), {"--help"}).status, 0);
}

TEST(CommonCommand, VersionPrintsNameAndVersion) {
  for (const char* flag : {"-v", "--version"}) {
    auto command = corvane::cli::app("plugvigil", "0.3.2");
    const auto parsed = parse(*command, {flag});
    EXPECT_EQ(parsed.status, 0);
    // Exactly the name, one space, the version and a newline.
    EXPECT_EQ(parsed.out, "plugvigil 0.3.2\n");
  }
}

// Help is -? here, so -h is an unknown option; --config lacks its value and stray is an unexpected
// argument.
TEST(CommonCommand, MalformedCommandLinesEndWithStatusTwoAndUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--bogus"},
      {"--config"},
      {"stray"},
      // A value given to a flag would switch it on whatever it says.
      {"--mqtt=false"},
      {"--env=0"},
      {"--ombu=no"},
      {"--mqttv5=1"},
      {"--mqttv3=false"},
      {"-m=false"},
  };
  for (const auto& args : cases) {
    auto command = corvane::cli::app("plugvigil", "0.3.2");
    const auto parsed = parse(*command, args);
    EXPECT_EQ(parsed.status, 2) << args[0];
    EXPECT_THAT(parsed.err, HasSubstr("Usage: plugvigil")) << args[0];
    EXPECT_TRUE(parsed.out.empty());
  }
}

TEST(CommonCommand, ValuesAndFlagsAreReadByLongName) {
  auto command = corvane::cli::app("plugvigil", "0.3.2");
  const auto parsed = parse(*command, {"-c", "a.toml", "-U", "mqtt://h:1883", "-u", "bob", "-P", "pw", "--env", "-m",
                                       "-5", "-3", "--client-id", "id7", "-z"});
  // Every option appears at once, including all four client flags, and parsing still succeeds.
  ASSERT_EQ(parsed.status, std::nullopt) << parsed.err;
  using corvane::cli::flag;
  using corvane::cli::value;
  EXPECT_EQ(value(*command, "--config"), "a.toml");
  EXPECT_EQ(value(*command, "--uri"), "mqtt://h:1883");
  EXPECT_EQ(value(*command, "--user"), "bob");
  EXPECT_EQ(value(*command, "--password"), "pw");
  EXPECT_EQ(value(*command, "--client-id"), "id7");
  for (const char* name : {"--env", "--mqtt", "--mqttv5", "--mqttv3", "--ombu"})
    EXPECT_TRUE(flag(*command, name)) << name;

  // With no arguments every value is empty and every flag is off.
  auto empty = corvane::cli::app("plugvigil", "0.3.2");
  ASSERT_EQ(parse(*empty, {}).status, std::nullopt);
  EXPECT_EQ(value(*empty, "--config"), std::nullopt);
  EXPECT_FALSE(flag(*empty, "--mqtt"));
}

// The plugvigil program's start-up as a user meets it: options, exit statuses, and the
// configuration it reports.
#include "test_support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using test_support::ProcessOptions;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs plugvigil in an empty working directory with an empty home.
test_support::RunResult plugvigil(const TempDir& dir, std::vector<std::string> args, std::string log = "info") {
  std::filesystem::create_directories(dir.path() / "home");
  ProcessOptions options;
  options.args = std::move(args);
  options.cwd = dir.path();
  options.env = {{"HOME", (dir.path() / "home").string()}, {"PLUGVIGIL_LOG", log}, {"PLUGVIGIL_LOG_STYLE", "never"}};
  return test_support::run(test_support::bin_dir() / "plugvigil", std::move(options));
}

}  // namespace

TEST(Startup, VersionAndHelpExitZero) {
  TempDir dir;
  const auto version = plugvigil(dir, {"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "plugvigil 0.3.2\n");
  EXPECT_THAT(version.err, HasSubstr("INFO plugvigil: Velna plugvigil v0.3.2 - starting"));

  const auto help = plugvigil(dir, {"-?"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Velna plugvigil"));
  EXPECT_THAT(help.out, HasSubstr("--usb-portmap FILE"));
  EXPECT_THAT(help.out, HasSubstr("File containing map of USB port names"));
  EXPECT_THAT(help.out, HasSubstr("-z,--ombu"));
}

TEST(Startup, MalformedCommandLinesExitTwo) {
  TempDir dir;
  for (const auto* arg : {"-h", "--nonsense", "--usb-portmap", "--mqtt=false"}) {
    const auto result = plugvigil(dir, {arg});
    EXPECT_EQ(result.status, 2) << arg;
    EXPECT_THAT(result.err, HasSubstr("Usage: plugvigil")) << arg;
  }
}

TEST(Startup, WithoutAConfigurationFileTheDefaultIsReportedAtDebugOnly) {
  TempDir dir;
  const auto debug = plugvigil(dir, {}, "debug");
  EXPECT_EQ(debug.status, 0);
  EXPECT_THAT(debug.err, HasSubstr("DEBUG plugvigil: Configuration file not found. Using default."));
  EXPECT_THAT(debug.err, HasSubstr("DEBUG plugvigil: Config { filters: [], scan_after_event: ScanAfterEventConfig { "
                                   "enable: true, debounce: 1s } }"));

  const auto quiet = plugvigil(dir, {});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_THAT(quiet.err, HasSubstr("Velna plugvigil v0.3.2 - starting"));
  EXPECT_THAT(quiet.err, Not(HasSubstr("DEBUG")));

  // --config naming a missing file is not an error here.
  EXPECT_EQ(plugvigil(dir, {"--config", "absent.toml"}).status, 0);
}

TEST(Startup, TheConfigurationFileIsFoundReadAndReported) {
  TempDir dir;
  dir.write("plugvigil.conf", "[scan_after_event]\nenable = true\ndebounce = [0, 1500000000]\n");
  const auto found = plugvigil(dir, {}, "debug");
  EXPECT_EQ(found.status, 0);
  EXPECT_THAT(found.err,
              HasSubstr("Using configuration from file: '" + (dir.path() / "plugvigil.conf").string() + "'"));
  EXPECT_THAT(found.err, HasSubstr("enable: true, debounce: 1.5s"));

  const auto given = dir.write("other.toml", "[scan_after_event]\n");
  const auto named = plugvigil(dir, {"-c", given.string()}, "debug");
  EXPECT_THAT(named.err, HasSubstr("Using configuration from file: '" + given.string() + "'"));
  EXPECT_THAT(named.err, HasSubstr("enable: false, debounce: 0ns"));
}

TEST(Startup, ABrokenConfigurationFileExitsOneWithTheErrorLine) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "dir.conf");
  const auto bad_toml = dir.write("bad.toml", "scan_after_event = { debounce = 1 }\n");
  const auto not_utf8 = dir.write("latin1.conf", "filters = [[\"caf\xe9\", \"x\"]]\n");
  const std::pair<std::string, std::string> cases[] = {
      {bad_toml.string(), "': TOML Error "},
      {not_utf8.string(), "': I/O Error stream did not contain valid UTF-8"},
      {(dir.path() / "dir.conf").string(), "': I/O Error Is a directory (os error 21)"},
      {"/proc/self/mem", "': I/O Error Input/output error (os error 5)"},
  };
  for (const auto& [path, error] : cases) {
    const auto result = plugvigil(dir, {"--config", path});
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_THAT(result.err, HasSubstr("ERROR plugvigil: Error parsing config file '" + path + error)) << path;
  }
}

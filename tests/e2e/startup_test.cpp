// The plugvigil program's start-up as a user meets it: options, exit statuses, and the
// configuration it reports.
#include "service_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using test_support::ProcessOptions;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs plugvigil in an empty working directory with an empty home.
test_support::RunResult plugvigil(const TempDir& dir, std::vector<std::string> args, std::string log = "info") {
  // HOME points at this directory, so it must exist; create_directories does nothing when it is
  // already there, so several runs can share one TempDir.
  std::filesystem::create_directories(dir.path() / "home");
  ProcessOptions options;
  options.args = std::move(args);
  options.cwd = dir.path();
  options.env = {{"HOME", (dir.path() / "home").string()}, {"PLUGVIGIL_LOG", log}, {"PLUGVIGIL_LOG_STYLE", "never"}};
  return test_support::run(test_support::bin_dir() / "plugvigil", std::move(options));
}

// Runs plugvigil against a broker and hub of its own until it serves, then stops it.
test_support::RunResult serve_and_stop(e2e::ServiceEnv& env, std::vector<std::string> args, const std::string& log) {
  auto service = env.start(std::move(args), log);
  // If serving never shows up, the failure is recorded and the service is still signalled and
  // reaped below.
  const bool serving = service->wait_for_output("Running RPC adapter", std::chrono::seconds(20));
  EXPECT_TRUE(serving) << service->output();
  service->signal(SIGTERM);
  test_support::RunResult result;
  // value_or(-1) turns an exit that did not come within 20 s into status -1, which fails any
  // status check.
  result.status = service->wait_for_exit(std::chrono::seconds(20)).value_or(-1);
  // result.err carries the service's whole log, so callers match log lines there.
  result.err = service->output();
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline removes the line ends and still keeps a last line that has no newline.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(Startup, VersionAndHelpExitZero) {
  TempDir dir;
  // -v prints the version on stdout, and the starting line is still logged on stderr.
  const auto version = plugvigil(dir, {"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "plugvigil 0.3.2\n");
  EXPECT_THAT(version.err, HasSubstr("INFO plugvigil: Velna plugvigil v0.3.2 - starting"));

  // Help is -? because -h is a malformed command line, as the next test checks.
  const auto help = plugvigil(dir, {"-?"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Velna plugvigil"));
  EXPECT_THAT(help.out, HasSubstr("--usb-portmap FILE"));
  EXPECT_THAT(help.out, HasSubstr("File containing map of USB port names"));
  EXPECT_THAT(help.out, HasSubstr("-z,--ombu"));
}

TEST(Startup, MalformedCommandLinesExitTwo) {
  TempDir dir;
  // Each argument is passed alone and must end with status 2 and the usage text on stderr.
  for (const auto* arg : {"-h", "--nonsense", "--usb-portmap", "--mqtt=false"}) {
    const auto result = plugvigil(dir, {arg});
    EXPECT_EQ(result.status, 2) << arg;
    EXPECT_THAT(result.err, HasSubstr("Usage: plugvigil")) << arg;
  }
}

TEST(Startup, WithoutAConfigurationFileTheDefaultIsReportedAtDebugOnly) {
  e2e::ServiceEnv env;
  // Both runs share one broker and hub, so the second start meets the same retained state the
  // first one left behind.
  const auto debug = serve_and_stop(env, {}, "debug");
  EXPECT_EQ(debug.status, 0);
  EXPECT_THAT(debug.err, HasSubstr("DEBUG plugvigil: Configuration file not found. Using default."));
  EXPECT_THAT(debug.err, HasSubstr("DEBUG plugvigil: Config { filters: [], scan_after_event: ScanAfterEventConfig { "
                                   "enable: true, debounce: 1s } }"));

  // With the default filter a start shows exactly three lines before the devices' events.
  const auto quiet = serve_and_stop(env, {}, "info");
  EXPECT_EQ(quiet.status, 0);
  const auto lines = lines_of(quiet.err);
  // The first three stderr lines must be starting, buses and RPC adapter, in that order, with
  // nothing before them.
  ASSERT_GE(lines.size(), 3U) << quiet.err;
  EXPECT_THAT(lines[0], HasSubstr("INFO plugvigil: Velna plugvigil v0.3.2 - starting"));
  EXPECT_THAT(lines[1], HasSubstr("INFO plugvigil: Serving on buses: [\"mqtt\", \"ombu\"]"));
  EXPECT_THAT(lines[2], HasSubstr("INFO plugvigil: Running RPC adapter"));
  EXPECT_THAT(quiet.err, Not(HasSubstr("DEBUG")));

  // --config naming a missing file is no error for the service configuration; the client
  // set-up reads the same option and refuses it.
  auto absent = test_support::run(test_support::bin_dir() / "plugvigil",
                                  env.options({"--uri", env.broker.uri(), "--config", "absent.toml"}));
  // Status 1 without "Error parsing config file" shows that the refusal comes from the client
  // set-up and not from the service configuration.
  EXPECT_EQ(absent.status, 1);
  EXPECT_THAT(absent.err, Not(HasSubstr("Error parsing config file")));
  EXPECT_THAT(absent.err, HasSubstr("ERROR plugvigil: "));
}

TEST(Startup, TheConfigurationFileIsFoundReadAndReported) {
  e2e::ServiceEnv env;
  // debounce is seconds and nanoseconds: 0 s + 1500000000 ns gives 1.5s in the report; the file is
  // found in the working directory without -c.
  env.dir.write("plugvigil.conf", "[scan_after_event]\nenable = true\ndebounce = [0, 1500000000]\n");
  const auto found = serve_and_stop(env, {}, "debug");
  EXPECT_EQ(found.status, 0);
  EXPECT_THAT(found.err,
              HasSubstr("Using configuration from file: '" + (env.dir.path() / "plugvigil.conf").string() + "'"));
  EXPECT_THAT(found.err, HasSubstr("enable: true, debounce: 1.5s"));

  const auto given = env.dir.write("other.toml", "[scan_after_event]\n");
  const auto named = serve_and_stop(env, {"-c", given.string()}, "debug");
  EXPECT_THAT(named.err, HasSubstr("Using configuration from file: '" + given.string() + "'"));
  // An empty [scan_after_event] table gives enable false and debounce 0ns, unlike the no-file
  // default of true and 1s.
  EXPECT_THAT(named.err, HasSubstr("enable: false, debounce: 0ns"));
}

TEST(Startup, ABrokenConfigurationFileExitsOneWithTheErrorLine) {
  TempDir dir;
  // A directory with a .conf name makes the read fail with os error 21.
  std::filesystem::create_directory(dir.path() / "dir.conf");
  // A bare integer for debounce, where the file in the test above gives a two-element array, is
  // refused as a TOML error.
  const auto bad_toml = dir.write("bad.toml", "scan_after_event = { debounce = 1 }\n");
  // The \xe9 byte, followed by a quote, is not valid UTF-8, so reading stops before any TOML
  // parsing.
  const auto not_utf8 = dir.write("latin1.conf", "filters = [[\"caf\xe9\", \"x\"]]\n");
  // Reading /proc/self/mem from the start fails with EIO, error 5.
  const std::pair<std::string, std::string> cases[] = {
      {bad_toml.string(), "': TOML Error "},
      {not_utf8.string(), "': I/O Error stream did not contain valid UTF-8"},
      {(dir.path() / "dir.conf").string(), "': I/O Error Is a directory (os error 21)"},
      {"/proc/self/mem", "': I/O Error Input/output error (os error 5)"},
  };
  for (const auto& [path, error] : cases) {
    const auto result = plugvigil(dir, {"--config", path});
    EXPECT_EQ(result.status, 1) << path;
    // The expected line is the path in quotes followed by the case's error text.
    EXPECT_THAT(result.err, HasSubstr("ERROR plugvigil: Error parsing config file '" + path + error)) << path;
  }
}

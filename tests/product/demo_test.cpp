// scripts/demo as a user runs it: the real service under the simulated tree, a real
// broker and hub, the subscriber's lines on standard output, and Ctrl-C at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(start); });
}

TEST(Demo, ShowsScanDevicesAndServiceEventsAndStopsCleanlyOnCtrlC) {
  test_support::ProcessOptions options;
  options.args = {"--no-build", "--interval", "0.3"};
  options.env["BUILD_DIR"] = PLUGVIGIL_BUILD_DIR;
  options.cwd = PLUGVIGIL_SOURCE_DIR;
  test_support::Process demo(std::filesystem::path(PLUGVIGIL_SOURCE_DIR) / "scripts" / "demo", options);

  // The camera leaves last in the demo's cycle. Ctrl-C comes whatever happened: only
  // the demo's own clean-up stops the broker, hub and service it started.
  const bool cycled = demo.wait_for_output("[remove] camera ", 60s, test_support::Stream::Out);
  demo.signal(SIGINT);
  const auto status = demo.wait_for_exit(30s);
  ASSERT_TRUE(cycled) << demo.output(test_support::Stream::Out) << demo.output();
  ASSERT_EQ(status, 0) << demo.output();

  const auto lines = lines_of(demo.output(test_support::Stream::Out));
  const std::vector<std::string> expected{
      "[startup] plugvigil 0.3.2 (pid ",
      "[scan, retained] ",
      "[add] usb 046D:C31C Logitech USB Keyboard at 1-2",
      "[add] hid 046D:C31C",
      "[add] stdin 046D:C31C",
      "[add] usb-serial 0403:6001 FTDI FT232R USB UART /dev/ttyUSB0 at 1-3",
      "[add] camera 046D:0825",
      "[remove] stdin 046D:C31C",
      "[remove] usb-serial 0403:6001",
      "[remove] camera 046D:0825",
  };
  for (const auto& start : expected) EXPECT_TRUE(has_line_starting(lines, start)) << "no line starting with " << start;
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[shutdown] plugvigil 0.3.2 (pid ")) << lines.back();
}

}  // namespace

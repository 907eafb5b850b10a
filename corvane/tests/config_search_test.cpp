/*
 * Checks how the config lookup walks its candidate folders. Each test gets a fresh temporary root
 * with work, home and bin folders, makes work the current directory and points HOME at home, so
 * every candidate path is predictable. The lookup tries the working directory, its config folder,
 * the executable's folder, a folder under home, then two folders under /etc, returns the first
 * path that exists and traces each attempt.
 */
#include "common/log.hpp"
#include "corvane/config.hpp"
#include "test_support/process.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using corvane::config::detail::find_app_config;
using corvane::config::detail::find_config_for_app;

namespace {

// Runs each test in its own working directory and home, restoring both afterwards.
class ConfigSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory and HOME are saved before anything changes; TearDown puts HOME back only
    // when it was set to begin with.
    old_cwd_ = fs::current_path();
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    fs::create_directories(root_.path() / "work");
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "bin");
    fs::current_path(root_.path() / "work");
    setenv("HOME", (root_.path() / "home").c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  // The executable itself is never created; only its folder is used as a candidate.
  fs::path exe() const { return root_.path() / "bin" / "tool"; }
  fs::path at(const fs::path& relative) const { return root_.path() / relative; }
  fs::path touch(const fs::path& relative) const { return root_.write(relative, "x"); }

  test_support::TempDir root_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

}  // namespace

TEST_F(ConfigSearch, TakesTheFirstCandidateInOrder) {
  // Each row adds one more candidate; the earliest present one must win.
  const fs::path candidates[] = {"home/velna/app.toml", "bin/app.toml", "work/config/app.toml", "work/app.toml"};
  for (const auto& candidate : candidates) {
    touch(candidate);
    EXPECT_EQ(find_config_for_app("tool", "app.toml", exe()), at(candidate)) << candidate;
  }
}

TEST_F(ConfigSearch, LogsEveryCandidateTriedWithItsQuotedPath) {
  logging::Capture capture;
  EXPECT_EQ(find_config_for_app("noapp-xyz", "none.toml", exe()), std::nullopt);
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  const std::vector<std::string> expected = {
      "Searching for config in $PWD " + quoted(at("work/none.toml")),
      "Searching for config in $PWD/config " + quoted(at("work/config/none.toml")),
      "Searching for config in exe path: " + quoted(at("bin/none.toml")),
      "Searching for config in home: " + quoted(at("home/velna/none.toml")),
      "Searching for config in /etc \"/etc/noapp-xyz/none.toml\"",
      "Searching for config in Velna /etc \"/etc/velna/noapp-xyz/none.toml\"",
  };
  EXPECT_EQ(capture.texts("corvane::config"), expected);
  // Every search line is logged at Trace level.
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, logging::Level::Trace);
}

TEST_F(ConfigSearch, WithoutAnExecutablePathOnlyTheWorkingDirectoryIsSearched) {
  touch("home/velna/app.toml");
  // Without an executable path the file under home is ignored, and the one under the working
  // directory's config folder is found.
  EXPECT_EQ(find_config_for_app("tool", "app.toml", std::nullopt), std::nullopt);
  touch("work/config/app.toml");
  EXPECT_EQ(find_config_for_app("tool", "app.toml", std::nullopt), at("work/config/app.toml"));
}

TEST_F(ConfigSearch, ADirectoryCountsAsFoundAndAnAbsoluteNameReplacesEveryFolder) {
  // The existence check accepts a directory as well as a file.
  fs::create_directories(at("work/corvane-clients.toml"));
  EXPECT_EQ(find_config_for_app("corvane", "corvane-clients.toml", exe()), at("work/corvane-clients.toml"));
  const auto absolute = touch("elsewhere/x.toml");
  // An absolute name is returned as it stands, whatever folders would have been searched.
  EXPECT_EQ(find_config_for_app("corvane", absolute.string(), exe()), absolute);
}

TEST_F(ConfigSearch, AppConfigIsNamedAfterTheExecutableStem) {
  touch("work/tool.conf");
  // The file name is the executable's stem plus .conf, so tool.bin and tool both look for
  // tool.conf.
  EXPECT_EQ(find_app_config(at("bin/tool.bin")), at("work/tool.conf"));
  EXPECT_EQ(find_app_config(at("bin/tool")), at("work/tool.conf"));

  logging::Capture capture;
  EXPECT_EQ(find_app_config(at("bin/plugvigil")), std::nullopt);
  const auto texts = capture.texts("corvane::config");
  // The same six candidates as before; the last two use the stem as both folder and file name.
  ASSERT_EQ(texts.size(), 6U);
  EXPECT_EQ(texts[4], "Searching for config in /etc \"/etc/plugvigil/plugvigil.conf\"");
  EXPECT_EQ(texts[5], "Searching for config in Velna /etc \"/etc/velna/plugvigil/plugvigil.conf\"");
  EXPECT_EQ(find_app_config(std::nullopt), std::nullopt);
}

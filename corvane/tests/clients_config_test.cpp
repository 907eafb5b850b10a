/*
 * Checks how a client configuration is read from a file and how the system configuration is found,
 * using files written into a fresh temporary directory. Config::from_file is fed TOML and JSON
 * under various names, empty and partial sections, wrong value types and unreadable paths.
 * Config::system_config is run from a temporary working directory with HOME pointed at a temporary
 * home, so only the files the test writes can be found.
 */
#include "corvane/clients_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support/env.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::ErrorKind;
using corvane::config::Config;
using corvane::config::OmbuConfig;

// "ombu":null is expected to leave the ombu section absent, like omitting it.
constexpr std::string_view kJson = R"({"mqtt":{"uri":"tcp://json:1883"},"ombu":null})";
constexpr std::string_view kToml = "[mqtt]\nuri = \"tcp://toml:1883\"\n";

class ClientsConfigFile : public ::testing::Test {
 protected:
  fs::path write(const fs::path& name, std::string_view text) const { return dir_.write(name, text); }
  test_support::TempDir dir_;
};

// .toml and .json pick their reader; in these cases any other name, uppercase .TOML included,
// accepts either format, and a text neither reader accepts fails as a TOML decode error.
TEST_F(ClientsConfigFile, TheExtensionChoosesTheReader) {
  struct Case {
    std::string name;
    std::string_view text;
    std::optional<std::string> uri;  // nothing: fails
    // Checked only in the failing cases.
    ErrorKind kind = ErrorKind::General;
  };
  const Case cases[] = {
      {"a.toml", kToml, "tcp://toml:1883"},
      {"a.json", kJson, "tcp://json:1883"},
      {"clients.conf", kJson, "tcp://json:1883"},
      {"clients", kToml, "tcp://toml:1883"},
      {"json.toml", kJson, std::nullopt, ErrorKind::TomlDecode},
      {"toml.json", kToml, std::nullopt, ErrorKind::Json},
      {"neither.conf", "{[", std::nullopt, ErrorKind::TomlDecode},
      {"A.TOML", kJson, "tcp://json:1883"},  // the extension is compared exactly
  };
  for (const auto& c : cases) {
    const auto config = Config::from_file(write(c.name, c.text));
    if (c.uri) {
      ASSERT_TRUE(config) << c.name << ": " << config.error().text();
      ASSERT_TRUE(config->mqtt) << c.name;
      EXPECT_EQ(config->mqtt->uri, *c.uri) << c.name;
      EXPECT_EQ(config->ombu, std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(config) << c.name;
      EXPECT_EQ(config.error().kind(), c.kind) << c.name << ": " << config.error().text();
    }
  }
}

TEST_F(ClientsConfigFile, SectionsAndTheirDefaults) {
  // An empty file is valid and equals the default Config.
  const auto empty = Config::from_file(write("empty.toml", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
  const auto ombu = Config::from_file(write("ombu.toml", "[ombu]\n"));
  ASSERT_TRUE(ombu);
  // A bare [ombu] section is enabled by default and brings no MQTT section.
  EXPECT_EQ(ombu->ombu, OmbuConfig{true});
  EXPECT_EQ(ombu->mqtt, std::nullopt);
  // The unknown plugvigil section is accepted alongside ombu.
  const auto off = Config::from_file(write("off.toml", "[ombu]\nenabled = false\n[plugvigil]\ndebounce = 3\n"));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->ombu, OmbuConfig{false});
  const auto bad = Config::from_file(write("bad.json", R"({"ombu":{"enabled":"yes"}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
}

// A directory, a missing file and content that is not valid UTF-8 (a lone 0xE9 byte) are all
// reported as I/O errors.
TEST_F(ClientsConfigFile, UnreadableFilesAreIo) {
  fs::create_directories(dir_.path() / "dir.toml");
  const fs::path cases[] = {dir_.path() / "dir.toml", dir_.path() / "missing.toml",
                            write("latin1.toml", "[mqtt]\nclient_id = \"caf\xE9\"\n")};
  for (const auto& path : cases) {
    const auto config = Config::from_file(path);
    ASSERT_FALSE(config) << path;
    EXPECT_EQ(config.error().kind(), ErrorKind::Io) << path;
  }
}

// Finding no file is not an error and gives the default Config; a broken working-directory file
// fails even while a valid home file exists.
TEST_F(ClientsConfigFile, SystemConfigIsFoundBySearchOrDefaults) {
  const auto old_cwd = fs::current_path();
  fs::create_directories(dir_.path() / "work");
  fs::create_directories(dir_.path() / "home");
  fs::current_path(dir_.path() / "work");
  {
    test_support::ScopedEnv env({{"HOME", (dir_.path() / "home").string()}});
    const auto none = Config::system_config();
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(*none, Config{});

    write("home/velna/corvane-clients.toml", "[ombu]\nenabled = false\n");
    const auto home = Config::system_config();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->ombu, OmbuConfig{false});

    // A number where uri expects a string makes the file a TOML decode error.
    write("work/corvane-clients.toml", "[mqtt]\nuri = 5\n");
    const auto broken = Config::system_config();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::TomlDecode);
  }
  fs::current_path(old_cwd);
}

}  // namespace

// Client set-up driven through the real command-line parser, with real client files in
// a temporary working directory and home.
#include "corvane/client_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/log.hpp"
#include "corvane/cli.hpp"
#include "test_support/env.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::ErrorKind;
using corvane::config::Config;
using corvane::config::OmbuConfig;
using logging::Level;

// Log target under which the command-line code writes its set-up messages; capture.texts filters
// the captured records by it.
constexpr std::string_view kTarget = "corvane::cli";
// The URI expected whenever neither a flag, a variable nor a file sets one.
constexpr std::string_view kLocalBroker = "tcp://localhost:1883";

// Members are built in declaration order, so root_ exists before env_ reads root_.path() to point
// HOME inside it; SetUp then creates work and home and makes work the current directory.
class ClientSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change so TearDown can leave the temporary directory before root_ is
    // destroyed.
    old_cwd_ = fs::current_path();
    fs::create_directories(root_.path() / "work");
    fs::create_directories(root_.path() / "home");
    // Relative paths in the code under test, such as the system client file, now resolve inside
    // the temporary work folder.
    fs::current_path(root_.path() / "work");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // The parsed command line; the parser must accept it.
  std::unique_ptr<CLI::App> parsed(std::vector<std::string> args) {
    auto command = corvane::cli::app("tool", "1.0");
    std::ostringstream out;
    std::ostringstream err;
    // parse returns nothing on success; a refusal only records a failure with the parser's error
    // text, and the command is still returned so the test goes on.
    EXPECT_EQ(corvane::cli::parse(*command, std::move(args), out, err), std::nullopt) << err.str();
    return command;
  }
  corvane::Result<Config> hal_config(std::vector<std::string> args) {
    // The unique_ptr from parsed lives until the end of the full expression, so the App outlives
    // the call that reads it.
    return corvane::cli::get_hal_config_from_args(*parsed(std::move(args)));
  }
  // The system client file, found in the working directory.
  void system_file(std::string_view text) const { root_.write("work/corvane-clients.toml", text); }
  // Unlike system_file, the name is relative to the root and not to work, and the written path is
  // returned for passing to --config.
  fs::path file(const std::string& name, std::string_view text) const { return root_.write(name, text); }

  test_support::TempDir root_;
  // No VELNA_* variable leaks in from the machine; the home is ours.
  test_support::ScopedEnv env_{{{"HOME", (root_.path() / "home").string()},
                                {"VELNA_MQTT_URI", std::nullopt},
                                {"VELNA_MQTT_USERNAME", std::nullopt},
                                {"VELNA_MQTT_PASSWORD", std::nullopt}}};
  fs::path old_cwd_;
};

// What expect_clients should find; the defaults describe an enabled MQTT client on the local
// broker and no ombu client.
struct Wanted {
  std::optional<std::uint32_t> mqtt_version;  // nothing: no enabled MQTT client
  std::string uri{kLocalBroker};
  bool ombu = false;
};

// An MQTT client counts only when its section exists and is enabled, and an ombu client likewise;
// version and URI are compared only when an MQTT client was both wanted and found, since a
// mismatch there is already reported by the first check.
void expect_clients(const Config& config, const Wanted& wanted, const std::string& what) {
  const bool mqtt = config.mqtt && config.mqtt->enabled;
  EXPECT_EQ(mqtt, wanted.mqtt_version.has_value()) << what;
  if (mqtt && wanted.mqtt_version) {
    EXPECT_EQ(config.mqtt->version, *wanted.mqtt_version) << what;
    EXPECT_EQ(config.mqtt->uri, wanted.uri) << what;
  }
  EXPECT_EQ(config.ombu && config.ombu->enabled, wanted.ombu) << what;
}

// With no client file present, these cases show that no flag gives MQTT version 5 plus ombu, any
// MQTT flag alone drops ombu, --ombu alone gives no MQTT section, and the v3 flags map to protocol
// version 4.
TEST_F(ClientSetup, FlagTableWithoutClientFiles) {
  struct Case {
    std::vector<std::string> args;
    Wanted wanted;
  };
  const Case cases[] = {
      {{}, {5, std::string(kLocalBroker), true}},
      {{"--uri", "tcp://b:1"}, {5, "tcp://b:1", true}},
      {{"-U", "tcp://b:1", "-u", "ann", "-P", "pw", "--client-id", "c"}, {5, "tcp://b:1", true}},
      {{"--env"}, {5, std::string(kLocalBroker), true}},
      {{"--mqtt"}, {5, std::string(kLocalBroker), false}},
      {{"-m"}, {5, std::string(kLocalBroker), false}},
      {{"--mqttv5"}, {5, std::string(kLocalBroker), false}},
      {{"--mqttv3"}, {4, std::string(kLocalBroker), false}},
      {{"-3"}, {4, std::string(kLocalBroker), false}},
      {{"--ombu"}, {std::nullopt, "", true}},
      {{"--ombu", "--uri", "tcp://ignored:1"}, {std::nullopt, "", true}},
      {{"--mqtt", "--ombu"}, {5, std::string(kLocalBroker), true}},
      {{"-m", "-z"}, {5, std::string(kLocalBroker), true}},
      // The first flag in the order --mqttv5, --mqttv3, --mqtt wins, wherever it stands.
      {{"--mqttv5", "--mqttv3"}, {5, std::string(kLocalBroker), false}},
      {{"--mqttv3", "--mqttv5"}, {5, std::string(kLocalBroker), false}},
      {{"--mqtt", "--mqttv3"}, {4, std::string(kLocalBroker), false}},
  };
  for (const auto& c : cases) {
    // The printed argument list labels every failure, so the failing case can be told apart.
    const auto what = ::testing::PrintToString(c.args);
    const auto config = hal_config(c.args);
    ASSERT_TRUE(config) << what << ": " << config.error().text();
    expect_clients(*config, c.wanted, what);
    // For this case the MQTT section must be absent altogether, not just disabled, which
    // expect_clients cannot tell apart.
    if (c.args == std::vector<std::string>{"--ombu", "--uri", "tcp://ignored:1"}) {
      EXPECT_EQ(config->mqtt, std::nullopt) << "MQTT settings are ignored without an MQTT section";
    }
  }
}

TEST_F(ClientSetup, CredentialsAndClientIdFromTheCommandLine) {
  // Captures at debug level so the set-up messages below are recorded.
  logging::Capture capture("debug");
  const auto config = hal_config({"--user", "ann", "--password", "pw", "--client-id", "edge"});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mqtt->user_name, "ann");
  EXPECT_EQ(config->mqtt->password, "pw");
  EXPECT_EQ(config->mqtt->client_id, "edge");
  // defaulted is set because no client file exists and the configuration was made up from flags
  // alone.
  EXPECT_TRUE(config->defaulted);
  // Both the texts and their order are compared: the MQTT default first, then the client ID, then
  // the ombu default.
  EXPECT_EQ(capture.texts(kTarget),
            (std::vector<std::string>{"Configuring a default MQTT client", "Setting cfg MQTT client ID to: edge",
                                      "Adding a default ombu client to config"}));
}

// The inner ScopedEnv gives the variables values for its block only; the fixture's env_ has them
// unset for the rest of the test.
TEST_F(ClientSetup, EnvironmentFillsOnlyWhatTheCommandLineLeavesOut) {
  {
    test_support::ScopedEnv env(
        {{"VELNA_MQTT_URI", "tcp://env:1"}, {"VELNA_MQTT_USERNAME", "env-user"}, {"VELNA_MQTT_PASSWORD", "env-pw"}});
    const auto without_flag = hal_config({});
    ASSERT_TRUE(without_flag);
    // Without --env the variables are ignored even though they are set.
    EXPECT_EQ(without_flag->mqtt->uri, kLocalBroker) << "variables are read only with --env";
    EXPECT_EQ(without_flag->mqtt->user_name, std::nullopt);

    const auto from_env = hal_config({"--env"});
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->mqtt->uri, "tcp://env:1");
    EXPECT_EQ(from_env->mqtt->user_name, "env-user");
    EXPECT_EQ(from_env->mqtt->password, "env-pw");

    // Each field is taken separately: the flags set the URI and password, the environment still
    // supplies the user name.
    const auto mixed = hal_config({"--env", "--uri", "tcp://cli:2", "-P", "cli-pw"});
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->mqtt->uri, "tcp://cli:2");
    EXPECT_EQ(mixed->mqtt->user_name, "env-user");
    EXPECT_EQ(mixed->mqtt->password, "cli-pw");
  }
  {
    // A lone 0xff byte is not valid UTF-8, so the URI variable is expected to be skipped and the
    // default URI kept.
    test_support::ScopedEnv env(
        {{"VELNA_MQTT_URI", std::string("tcp://\xff:1")}, {"VELNA_MQTT_USERNAME", std::nullopt}});
    const auto not_utf8 = hal_config({"--env"});
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(not_utf8->mqtt->uri, kLocalBroker);
  }
  // Runs after both blocks, with every variable unset again.
  const auto unset = hal_config({"--env"});
  ASSERT_TRUE(unset);
  // The lambda builds a default-constructed MQTT config, so the whole section must equal its
  // defaults.
  EXPECT_EQ(unset->mqtt, [] {
    corvane::mqtt::Config defaults;
    return defaults;
  }());
}

// Each newly written file decides the result over the earlier ones, so the expectations rank the
// working directory above its config folder, and that above the home's velna folder.
TEST_F(ClientSetup, FilesInEverySearchPlaceAndSectionMerging) {
  // A system file in the home's velna folder, then one in the working directory.
  root_.write("home/velna/corvane-clients.toml", "[ombu]\nenabled = false\n");
  const auto home = hal_config({});
  ASSERT_TRUE(home);
  expect_clients(*home, {5, std::string(kLocalBroker), false}, "home file disables ombu");
  root_.write("work/config/corvane-clients.toml", "[mqtt]\nuri = \"tcp://cfg:1\"\n");
  const auto config_dir = hal_config({});
  expect_clients(*config_dir, {5, "tcp://cfg:1", false}, "working directory's config folder");
  // The client_id written here is what the merged case later shows being dropped.
  system_file("[mqtt]\nuri = \"tcp://system:1\"\nclient_id = \"sys\"\n[ombu]\n");
  const auto working = hal_config({});
  expect_clients(*working, {5, "tcp://system:1", true}, "working directory");

  // --config's MQTT section wins; the system file's ombu section fills the gap.
  const auto named = file("named.toml", "[mqtt]\nuri = \"tcp://named:1\"\n");
  const auto merged = hal_config({"--config", named.string()});
  ASSERT_TRUE(merged);
  expect_clients(*merged, {5, "tcp://named:1", true}, "merged");
  // An empty client_id shows the sections are replaced whole, not merged field by field.
  EXPECT_EQ(merged->mqtt->client_id, "") << "the system file's MQTT section is discarded whole";

  // A JSON file by its extension.
  const auto json = file("named.json", R"({"mqtt":{"uri":"tcp://json:1","version":4}})");
  const auto from_json = hal_config({"-c", json.string()});
  ASSERT_TRUE(from_json);
  expect_clients(*from_json, {4, "tcp://json:1", true}, "json");
}

// --mqttv3 enables a section the file disabled and sets version 4, while other file settings such
// as client_id survive.
TEST_F(ClientSetup, DisabledSectionsAndFlags) {
  system_file("[mqtt]\nversion = 5\nenabled = false\nclient_id = \"from-file\"\n");
  const auto v3 = hal_config({"--mqttv3"});
  ASSERT_TRUE(v3);
  expect_clients(*v3, {4, std::string(kLocalBroker), false}, "--mqttv3 over a disabled section");
  EXPECT_EQ(v3->mqtt->client_id, "from-file");

  // Both sections disabled: the MQTT section is enabled by default, and no ombu client
  // is added since its section is present.
  system_file("[mqtt]\nenabled = false\nuri = \"tcp://off:1\"\n[ombu]\nenabled = false\n");
  const auto both_off = hal_config({});
  ASSERT_TRUE(both_off);
  expect_clients(*both_off, {5, "tcp://off:1", false}, "both disabled");
  // The ombu section stays present but disabled rather than being dropped.
  EXPECT_EQ(both_off->ombu, OmbuConfig{false});

  // Settings apply to a disabled MQTT section too.
  system_file("[mqtt]\nenabled = false\n[ombu]\n");
  // The flag's URI is applied while the section stays disabled, and defaulted is false because a
  // file supplied the configuration.
  const auto disabled = hal_config({"--uri", "tcp://x:1"});
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->mqtt->enabled);
  EXPECT_EQ(disabled->mqtt->uri, "tcp://x:1");
  EXPECT_FALSE(disabled->defaulted);
}

// A broken system file fails the set-up even when --config names a good file, so the system file
// is still read.
TEST_F(ClientSetup, BrokenAndMissingFilesAreErrors) {
  const auto good = file("good.toml", "[ombu]\n");
  system_file("[mqtt\n");
  const auto broken_system = hal_config({"--config", good.string()});
  ASSERT_FALSE(broken_system);
  EXPECT_EQ(broken_system.error().kind(), ErrorKind::TomlDecode);
  // Removed so the later cases are not stopped by the broken system file.
  fs::remove(root_.path() / "work/corvane-clients.toml");

  const auto missing = hal_config({"--config", (root_.path() / "nope.toml").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

  // A string where qos expects another type is a JSON decode error, not an I/O one.
  const auto bad_json = file("bad.json", R"({"mqtt":{"qos":"high"}})");
  const auto json = hal_config({"--config", bad_json.string()});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), ErrorKind::Json);

  // A directory at the system file's path is an I/O error rather than being treated as no file.
  fs::create_directories(root_.path() / "work/corvane-clients.toml");
  const auto directory = hal_config({});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorKind::Io);
}

// The clients come back with MQTT first and ombu second, the MQTT client logs its configuration
// with the password masked, and no captured record from any target contains the password.
TEST_F(ClientSetup, BuildsTheClientsInOrderAndLogsTheMaskedConfiguration) {
  logging::Capture capture("debug");
  const auto clients = corvane::cli::get_edge_hal_clients(*parsed({"-P", "very-secret-pw", "-u", "ann"}));
  ASSERT_TRUE(clients) << clients.error().text();
  ASSERT_EQ(clients->size(), 2u);
  EXPECT_EQ((*clients)[0]->protocol(), "mqtt");
  EXPECT_EQ((*clients)[1]->protocol(), "ombu");
  EXPECT_THAT(capture.texts(kTarget), testing::IsSupersetOf({"Adding an MQTT client", "Adding a ombu client"}));
  const auto mqtt_lines = capture.texts("corvane::mqtt::client");
  EXPECT_THAT(mqtt_lines, testing::Contains(testing::AllOf(testing::StartsWith("MQTT config: "),
                                                           testing::HasSubstr(R"("password":"*****")"))));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.text.find("very-secret-pw"), std::string::npos) << record.target << ": " << record.text;
  }

  // A lone MQTT flag drops the default ombu client, so only one client is built.
  const auto only_mqtt = corvane::cli::get_edge_hal_clients(*parsed({"--mqttv3"}));
  ASSERT_TRUE(only_mqtt);
  ASSERT_EQ(only_mqtt->size(), 1u);
  EXPECT_EQ((*only_mqtt)[0]->protocol(), "mqtt");

  // Both URIs pass the parser and fail only when the clients are built: the SSL scheme as an MQTT
  // error, the empty URI as a bad URL.
  const auto refused = corvane::cli::get_edge_hal_clients(*parsed({"--uri", "SSL://b:1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Mqtt);
  const auto bad_url = corvane::cli::get_edge_hal_clients(*parsed({"--mqtt", "--uri", ""}));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind(), ErrorKind::BadUrl);
}

}  // namespace

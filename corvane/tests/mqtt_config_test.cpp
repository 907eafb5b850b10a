/*
 * Checks how the mqtt section of the service configuration is read from TOML and JSON, printed
 * back with secrets masked, and turned into the Paho C library's TLS options. A helper parses TOML
 * through the top-level Config and throws if parsing fails or the section is absent, so each test
 * body works on a plain mqtt Config. The tests cover defaults, every key, enum spellings,
 * malformed values with the key named in the error, duplicate keys and odd but accepted values.
 * The last two tests cover how SslOptions copies SslConfig text fields into the native SSL struct
 * and where it stops when a text holds a NUL.
 */
#include "corvane/mqtt/config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/clients_config.hpp"
#include "mqtt/paho.hpp"

namespace {

using corvane::ErrorKind;
using corvane::config::Config;
using corvane::mqtt::MqttV3Serialization;
using corvane::mqtt::Persistence;
using corvane::mqtt::SslConfig;
using corvane::mqtt::SslOptions;

// The compact JSON that to_string gives for a default Config. Keys come in a fixed order, the
// unset optional keys user_name and ssl are left out, and lwt is printed as null.
constexpr std::string_view kDefaultPrinted =
    R"({"enabled":true,"uri":"tcp://localhost:1883","version":5,"client_id":"","persistence":"None",)"
    R"("serialization":"MsgPack","queue_size":512,"qos":1,"sub_qos":[],"lwt":null})";

// Throws rather than returning an error, so a failing parse aborts the calling test with the
// reader's message. A document without a [mqtt] table also counts as a failure, since the section
// is optional in Config.
corvane::mqtt::Config mqtt_from_toml(std::string_view text) {
  auto config = Config::from_toml(text);
  if (!config) throw std::runtime_error(config.error().text());
  if (!config->mqtt) throw std::runtime_error("no mqtt section");
  return *config->mqtt;
}

TEST(MqttConfig, EmptySectionIsTheDefaultInBothFormats) {
  const auto toml = Config::from_toml("[mqtt]\n");
  const auto json = Config::from_json(R"({"mqtt":{}})");
  ASSERT_TRUE(toml && json);
  EXPECT_EQ(toml->mqtt, corvane::mqtt::Config{});
  EXPECT_EQ(json->mqtt, corvane::mqtt::Config{});
  // Only the TOML result is printed here; both results were already compared to Config{} above.
  EXPECT_EQ(to_string(*toml->mqtt), kDefaultPrinted);
  // The default URI matches the uri shown in kDefaultPrinted.
  EXPECT_EQ(corvane::mqtt::dflt_uri(), "tcp://localhost:1883");
}

TEST(MqttConfig, EveryKeyIsReadAndPrintedInOrderWithSecretsMasked) {
  // Unknown keys at both levels (unknown, bogus) are accepted and dropped, as the printed form
  // below shows.
  const auto config = mqtt_from_toml(R"(
[mqtt]
enabled = false
uri = "ssl://broker:8883"
version = 4
client_id = "edge-1"
user_name = "ann"
password = "s3cr\"et"
persistence = "file"
serialization = "json"
queue_size = 64
qos = 2
sub_qos = [0, 2]
unknown = "ignored"
[mqtt.lwt]
topic = "dead"
payload = [104, 105]
[mqtt.ssl]
trust_store = "/ca.pem"
private_key_password = "hunter2"
verify = false
bogus = 1
)");
  EXPECT_EQ(config.persistence, Persistence::File);
  EXPECT_EQ(config.serialization, MqttV3Serialization::Json);
  // Both password fields print as five asterisks whatever their length. The lwt gets qos 1 when
  // its table leaves it out, and ssl prints only the keys that were set.
  EXPECT_EQ(to_string(config),
            R"({"enabled":false,"uri":"ssl://broker:8883","version":4,"client_id":"edge-1","user_name":"ann",)"
            R"("password":"*****","persistence":"File","serialization":"Json","queue_size":64,"qos":2,)"
            R"("sub_qos":[0,2],"lwt":{"topic":"dead","payload":[104,105],"qos":1},)"
            R"("ssl":{"trust_store":"/ca.pem","private_key_password":"*****","verify":false}})");
  EXPECT_EQ(to_string(*config.ssl), R"({"trust_store":"/ca.pem","private_key_password":"*****","verify":false})");
  // An SslConfig with no keys set prints as an empty object rather than listing its defaults.
  EXPECT_EQ(to_string(SslConfig{}), "{}");
}

TEST(MqttConfig, EnumerationsAcceptTheirSpellingsOnly) {
  const std::pair<std::string_view, Persistence> persistence[] = {{"File", Persistence::File},
                                                                  {"file", Persistence::File},
                                                                  {"None", Persistence::None},
                                                                  {"none", Persistence::None}};
  for (const auto& [text, expected] : persistence) {
    EXPECT_EQ(mqtt_from_toml(fmt::format("[mqtt]\npersistence = \"{}\"\n", text)).persistence, expected) << text;
  }
  const std::pair<std::string_view, MqttV3Serialization> serialization[] = {
      {"Auto", MqttV3Serialization::Auto},       {"auto", MqttV3Serialization::Auto},
      {"MsgPack", MqttV3Serialization::MsgPack}, {"msgpack", MqttV3Serialization::MsgPack},
      {"Json", MqttV3Serialization::Json},       {"json", MqttV3Serialization::Json}};
  for (const auto& [text, expected] : serialization) {
    EXPECT_EQ(mqtt_from_toml(fmt::format("[mqtt]\nserialization = \"{}\"\n", text)).serialization, expected) << text;
  }
  // Only the capitalised and the lowercase spelling of each value are accepted, so an all-caps
  // spelling is refused.
  const auto refused = Config::from_toml("[mqtt]\npersistence = \"FILE\"\n");
  ASSERT_FALSE(refused);
  // The error kind tells which reader failed: TomlDecode for TOML, Json for JSON. The text lists
  // every accepted spelling in order.
  EXPECT_EQ(refused.error().kind(), ErrorKind::TomlDecode);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("`FILE`, expected one of `File`, `file`, `None`, `none`"));
  const auto refused_json = Config::from_json(R"({"mqtt":{"serialization":"JSON"}})");
  ASSERT_FALSE(refused_json);
  EXPECT_EQ(refused_json.error().kind(), ErrorKind::Json);
  EXPECT_THAT(refused_json.error().text(),
              ::testing::HasSubstr("`JSON`, expected one of `Auto`, `auto`, `MsgPack`, `msgpack`, `Json`, `json`"));
}

TEST(MqttConfig, MalformedValuesAreReaderErrorsNamingTheKey) {
  struct Case {
    std::string toml;
    std::string json;
    std::string needle;
  };
  // Each case is tried in both formats with one needle, either the dotted path of the offending
  // key or the name of a missing field. Cases cover wrong types, a negative size, 4294967296
  // (2^32, too large for version), a float where an integer is wanted, and an lwt payload byte of
  // 256, one past the byte range.
  const Case cases[] = {
      {"version = \"5\"", R"("version":"5")", "mqtt.version"},
      {"version = -1", R"("version":-1)", "mqtt.version"},
      {"version = 4294967296", R"("version":4294967296)", "mqtt.version"},
      {"version = 5.0", R"("version":5.0)", "mqtt.version"},
      {"enabled = 1", R"("enabled":1)", "mqtt.enabled"},
      {"uri = 1", R"("uri":1)", "mqtt.uri"},
      {"queue_size = -2", R"("queue_size":-2)", "mqtt.queue_size"},
      {"sub_qos = [1, \"x\"]", R"("sub_qos":[1,"x"])", "mqtt.sub_qos"},
      {"password = true", R"("password":true)", "mqtt.password"},
      {"lwt = { topic = \"t\" }", R"("lwt":{"topic":"t"})", "missing field `payload`"},
      {"lwt = { payload = [1] }", R"("lwt":{"payload":[1]})", "missing field `topic`"},
      {"lwt = { topic = \"t\", payload = \"hi\" }", R"("lwt":{"topic":"t","payload":"hi"})", "mqtt.lwt.payload"},
      {"lwt = { topic = \"t\", payload = [256] }", R"("lwt":{"topic":"t","payload":[256]})", "mqtt.lwt.payload"},
      {"ssl = { verify = \"no\" }", R"("ssl":{"verify":"no"})", "mqtt.ssl.verify"},
      {"ssl = 3", R"("ssl":3)", "mqtt.ssl"},
  };
  for (const auto& c : cases) {
    const auto toml = Config::from_toml("[mqtt]\n" + c.toml + "\n");
    ASSERT_FALSE(toml) << c.toml;
    EXPECT_EQ(toml.error().kind(), ErrorKind::TomlDecode) << c.toml;
    EXPECT_THAT(toml.error().text(), ::testing::HasSubstr(c.needle)) << c.toml;
    // The JSON fragment is wrapped in an mqtt object, so both readers meet the same key at the
    // same path.
    const auto json = Config::from_json(R"({"mqtt":{)" + c.json + "}}");
    ASSERT_FALSE(json) << c.json;
    EXPECT_EQ(json.error().kind(), ErrorKind::Json) << c.json;
    EXPECT_THAT(json.error().text(), ::testing::HasSubstr(c.needle)) << c.json;
  }
}

TEST(MqttConfig, RepeatedKeysAreRefusedAtAnyDepth) {
  // Only the kind is checked for TOML. The JSON reader refuses duplicates itself, and its text
  // names the key without its path.
  EXPECT_EQ(Config::from_toml("[mqtt]\nqos = 1\nqos = 2\n").error().kind(), ErrorKind::TomlDecode);
  const auto top = Config::from_json(R"({"mqtt":{"qos":1,"qos":2}})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), "duplicate key `qos`");
  const auto nested = Config::from_json(R"({"mqtt":{"ssl":{"verify":true,"verify":false}}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "duplicate key `verify`");
  // The same key in two different objects is fine.
  EXPECT_TRUE(Config::from_json(R"({"mqtt":{"enabled":true},"ombu":{"enabled":true}})"));
}

TEST(MqttConfig, OddButValidValuesAreKept) {
  // Values outside what MQTT defines, such as protocol version 7 or an lwt qos of 3, are stored
  // without a range check.
  EXPECT_EQ(mqtt_from_toml("[mqtt]\nversion = 7\n").version, 7u);
  const auto lwt = mqtt_from_toml("[mqtt]\nlwt = { topic = \"t\", payload = [], qos = 3 }\n").lwt;
  ASSERT_TRUE(lwt);
  EXPECT_EQ(lwt->qos, 3u);
  // In JSON a null for an optional key means the key is absent, so this config equals the default.
  const auto json = Config::from_json(R"({"mqtt":{"user_name":null,"lwt":null,"ssl":null}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->mqtt, corvane::mqtt::Config{});
}

TEST(MqttConfig, TlsConversionAppliesEveryKeyAndVerifiesTheHostByDefault) {
  SslOptions empty;
  // An empty SslConfig applies without error. It leaves trustStore null and enableServerCertAuth
  // at the initializer's value, while verify reads 1, so the host name is checked unless the
  // config sets verify = false.
  ASSERT_TRUE(empty.apply(SslConfig{}));
  const MQTTAsync_SSLOptions defaults = MQTTAsync_SSLOptions_initializer;
  EXPECT_EQ(empty.native().trustStore, nullptr);
  EXPECT_EQ(empty.native().enableServerCertAuth, defaults.enableServerCertAuth);
  EXPECT_EQ(empty.native().verify, 1) << "the host name is checked unless verify = false";

  // Every key is set away from its default, so each native field shows whether apply copied it.
  // The bool keys come out as the 0/1 ints the C struct uses.
  SslConfig all;
  all.trust_store = "/ca.pem";
  all.key_store = "/cert.pem";
  all.private_key = "/key.pem";
  all.private_key_password = "pw";
  all.enabled_cipher_suites = "HIGH";
  all.enable_server_cert_auth = false;
  all.verify = false;
  all.ca_path = "/certs";
  all.disable_default_trust_store = true;
  SslOptions options;
  ASSERT_TRUE(options.apply(all));
  const auto& native = options.native();
  // EXPECT_STREQ compares contents because the native struct holds C string pointers.
  EXPECT_STREQ(native.trustStore, "/ca.pem");
  EXPECT_STREQ(native.keyStore, "/cert.pem");
  EXPECT_STREQ(native.privateKey, "/key.pem");
  EXPECT_STREQ(native.privateKeyPassword, "pw");
  EXPECT_STREQ(native.enabledCipherSuites, "HIGH");
  EXPECT_EQ(native.enableServerCertAuth, 0);
  EXPECT_EQ(native.verify, 0);
  EXPECT_STREQ(native.CApath, "/certs");
  EXPECT_EQ(native.disableDefaultTrustStore, 1);
}

TEST(MqttConfig, TlsConversionStopsAtATextWithNul) {
  SslConfig config;
  config.trust_store = "/ca.pem";
  // Nine bytes with a NUL at index 4, which is the position the error reports.
  config.private_key = std::string("/key\0.pem", 9);
  config.private_key_password = "pw";
  config.ca_path = std::string("/ca\0", 4);
  SslOptions options;
  const auto applied = options.apply(config);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::Mqtt);
  EXPECT_THAT(applied.error().text(), ::testing::HasSubstr("position: 4"));
  // Keys are applied in turn. trust_store, set before the failing key, is kept, while the failing
  // private_key and the later private_key_password stay null, so a failed apply leaves options
  // partly filled.
  EXPECT_STREQ(options.native().trustStore, "/ca.pem");
  EXPECT_EQ(options.native().privateKey, nullptr);
  EXPECT_EQ(options.native().privateKeyPassword, nullptr) << "keys after the failing one are not applied";
}

}  // namespace

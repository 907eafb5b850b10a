// Building MQTT clients and what needs no broker: the options from the configuration,
// the debug lines, refusals, and finding the broker's socket for TCP_NODELAY.
#include "corvane/mqtt/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_runtime.hpp"
#include "common/log.hpp"
#include "mqtt/nodelay.hpp"

namespace {

using corvane::ErrorKind;
using corvane::mqtt::BrokerAddress;
using corvane::mqtt::Config;
using corvane::mqtt::MqttClient;
using logging::Level;

constexpr std::string_view kTarget = "corvane::mqtt::client";
constexpr std::string_view kSecureWithoutSettings = "Secure URI without an SSL/TLS configuration";

Config with_uri(std::string uri) {
  Config config;
  config.uri = std::move(uri);
  return config;
}

TEST(MqttClientBuild, DefaultConfigBuildsUnconnectedAndLogsItsConfiguration) {
  logging::Capture capture("debug");
  auto client = MqttClient::from_config(Config{});
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->protocol(), "mqtt");
  EXPECT_EQ((*client)->fixup_filter("site.*.events.#"), "site/+/events/#");
  EXPECT_EQ((*client)->fixup_topic("a.b.c"), "a/b/c");
  client_test::Runtime runtime;
  EXPECT_FALSE(runtime.run((*client)->is_connected()));
  EXPECT_EQ(capture.texts(kTarget), (std::vector<std::string>{"MQTT config: " + to_string(Config{})}));
}

TEST(MqttClientBuild, CredentialsAreLoggedWithThePasswordMasked) {
  logging::Capture capture("trace");
  Config config;
  config.client_id = "edge-7";
  config.user_name = "ann";
  config.password = "p4ssw0rd-never-logged";
  config.ssl = corvane::mqtt::SslConfig{};
  config.ssl->private_key_password = "key-secret-never-logged";
  ASSERT_TRUE(MqttClient::from_config(config));
  const auto texts = capture.texts(kTarget);
  EXPECT_THAT(texts, testing::Contains("MQTT Client ID: edge-7"));
  EXPECT_THAT(texts, testing::Contains("User Name: 'ann'"));
  EXPECT_THAT(texts, testing::Contains(R"(SSL/TLS Options: {"private_key_password":"*****"})"));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.text.find("never-logged"), std::string::npos) << record.text;
  }
}

TEST(MqttClientBuild, UrisAndTheirTlsDefaults) {
  struct Case {
    std::string uri;
    bool builds;
    bool secure_line;
    ErrorKind kind = ErrorKind::General;
  };
  const Case cases[] = {
      {"ssl://broker:8883", true, true},
      {"mqtts://broker:8883", true, true},
      {"wss://broker:443", true, true},
      {"tcp://broker:1883", true, false},
      {"mqtt://broker:1883", true, false},
      {"ws://broker:80", true, false},
      {"tls://broker:8883", true, false},
      {"", false, false, ErrorKind::BadUrl},
      {"SSL://broker:8883", false, false, ErrorKind::Mqtt},
      {"http://broker:80", false, false, ErrorKind::Mqtt},
      {"broker:1883", true, false},  // no "://": the library takes it as a host and port
      {"1883", false, false, ErrorKind::BadUrl},
  };
  for (const auto& c : cases) {
    logging::Capture capture("debug");
    auto client = MqttClient::from_config(with_uri(c.uri));
    EXPECT_EQ(client.has_value(), c.builds) << c.uri;
    if (!client) {
      EXPECT_EQ(client.error().kind(), c.kind) << c.uri << ": " << client.error().text();
    }
    EXPECT_EQ(capture.has(Level::Debug, kTarget, kSecureWithoutSettings), c.secure_line) << c.uri;
  }
  // With TLS settings the URI is left to the library's own checks.
  Config config = with_uri("1883");
  config.ssl = corvane::mqtt::SslConfig{};
  EXPECT_TRUE(MqttClient::from_config(config));
}

TEST(MqttClientBuild, LastWillAndTlsRefusalsEndConstruction) {
  Config bad_will;
  bad_will.lwt = corvane::mqtt::LwtMessageConfig{"will", {1}, 3};
  const auto will = MqttClient::from_config(bad_will);
  ASSERT_FALSE(will);
  EXPECT_EQ(will.error().kind(), ErrorKind::Mqtt);
  EXPECT_EQ(will.error().text(), "Bad QoS");
  Config low_byte = bad_will;
  low_byte.lwt->qos = 256;  // only the low 8 bits count
  EXPECT_TRUE(MqttClient::from_config(low_byte));

  Config nul = with_uri("ssl://broker:8883");
  nul.ssl = corvane::mqtt::SslConfig{};
  nul.ssl->ca_path = std::string("/a\0b", 4);
  const auto refused = MqttClient::from_config(nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Mqtt);
}

TEST(MqttClientBuild, RequestsWhileNeverConnectedFailAtOnce) {
  auto client = MqttClient::from_config(Config{});
  ASSERT_TRUE(client);
  client_test::Runtime runtime;
  const auto published = runtime.run((*client)->publish(corvane::Message("t", {})));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), ErrorKind::Mqtt);
  EXPECT_EQ(runtime.run((*client)->subscribe("t")).error().kind(), ErrorKind::Mqtt);
  corvane::Message bad_qos("t", {});
  bad_qos.attr.insert_user("x-mqtt-publish-qos", "3");
  EXPECT_EQ(runtime.run((*client)->publish(bad_qos)).error().text(), "Bad QoS");
  const auto nothing = (*client)->try_receive();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
}

TEST(MqttClientBuild, ConnectRefusesTlsUriWithoutTlsSettingsBeforeTouchingTheNetwork) {
  auto client = MqttClient::from_config(with_uri("tls://127.0.0.1:1"));
  ASSERT_TRUE(client);
  client_test::Runtime runtime;
  const auto connected = runtime.run((*client)->connect());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind(), ErrorKind::Mqtt);
  EXPECT_EQ(connected.error().text(), "Missing SSL/TLS options");
}

TEST(MqttNoDelay, BrokerAddressFromUri) {
  const std::pair<std::string_view, std::optional<BrokerAddress>> cases[] = {
      {"tcp://localhost:1883", BrokerAddress{"localhost", "1883"}},
      {"mqtt://h", BrokerAddress{"h", "1883"}},
      {"ssl://h", BrokerAddress{"h", "8883"}},
      {"mqtts://h:9", BrokerAddress{"h", "9"}},
      {"ws://h/mqtt", BrokerAddress{"h", "80"}},
      {"wss://user:pw@h:444/mqtt", BrokerAddress{"h", "444"}},
      {"tcp://[::1]:1884", BrokerAddress{"::1", "1884"}},
      {"tcp://[::1]", BrokerAddress{"::1", "1883"}},
      {"unix:///run/mosquitto.sock", std::nullopt},
      {"tcp://", std::nullopt},
      {"localhost:1883", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(corvane::mqtt::broker_address(uri), expected) << uri;
}

TEST(MqttNoDelay, SetsItOnlyOnSocketsToTheBroker) {
  const auto listener_on = [](sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return fd;
  };
  const auto connect_to = [](const sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  const auto nodelay = [](int fd) {
    int value = -1;
    socklen_t length = sizeof(value);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    return value;
  };
  sockaddr_in broker{};
  sockaddr_in elsewhere{};
  const int broker_listener = listener_on(broker);
  const int other_listener = listener_on(elsewhere);
  const int to_broker = connect_to(broker);
  const int to_elsewhere = connect_to(elsewhere);
  const int accepted = accept(broker_listener, nullptr, nullptr);

  const auto count = corvane::mqtt::set_nodelay_towards({"localhost", std::to_string(ntohs(broker.sin_port))});
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(nodelay(to_broker), 1);
  EXPECT_EQ(nodelay(to_elsewhere), 0);
  EXPECT_EQ(nodelay(accepted), 0) << "the broker side's peer is the client, not the broker";
  EXPECT_EQ(corvane::mqtt::set_nodelay_towards({"no-such-host.invalid", "1"}), 0u);
  for (const int fd : {broker_listener, other_listener, to_broker, to_elsewhere, accepted}) close(fd);
}

}  // namespace

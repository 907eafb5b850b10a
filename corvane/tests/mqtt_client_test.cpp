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

#include <functional>

#include "client_runtime.hpp"
#include "common/log.hpp"
#include "mqtt/connection_end.hpp"
#include "mqtt/nodelay.hpp"
#include "mqtt/paho.hpp"
#include "mqtt/stream.hpp"

namespace {

using corvane::ErrorKind;
using corvane::mqtt::BrokerAddress;
using corvane::mqtt::Config;
using corvane::mqtt::MqttClient;
using logging::Level;

// The log target under which the client's lines are captured.
constexpr std::string_view kTarget = "corvane::mqtt::client";
// The debug line logged when a secure-scheme URI comes without TLS settings.
constexpr std::string_view kSecureWithoutSettings = "Secure URI without an SSL/TLS configuration";

// Returns a default Config with only the broker URI replaced.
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
  // fixup_filter turns '.' into '/' and '*' into '+', while '#' passes through; fixup_topic turns
  // dots into slashes.
  EXPECT_EQ((*client)->fixup_filter("site.*.events.#"), "site/+/events/#");
  EXPECT_EQ((*client)->fixup_topic("a.b.c"), "a/b/c");
  client_test::Runtime runtime;
  EXPECT_FALSE(runtime.run((*client)->is_connected()));
  // At debug level, building logs exactly one line under the target: the config rendered by
  // to_string.
  EXPECT_EQ(capture.texts(kTarget), (std::vector<std::string>{"MQTT config: " + to_string(Config{})}));
}

TEST(MqttClientBuild, CredentialsAreLoggedWithThePasswordMasked) {
  // Trace level captures every line. The loop below then checks that none contains "never-logged",
  // the suffix both secrets share.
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
      {"tcp://[::1]:1883", true, false},
      {"", false, false, ErrorKind::BadUrl},
      {"SSL://broker:8883", false, false, ErrorKind::Mqtt},
      {"http://broker:80", false, false, ErrorKind::Mqtt},
      {"broker:1883", true, false},  // no "://": the library takes it as a host and port
      {"1883", false, false, ErrorKind::BadUrl},
      // Malformed: the library would take them and fail only at connect, if at all.
      {"tcp://exa mple:1883", false, false, ErrorKind::BadUrl},
      {"tcp://[::1", false, false, ErrorKind::BadUrl},
      {"tcp://broker:", false, false, ErrorKind::BadUrl},
      {"tcp://broker:65536", false, false, ErrorKind::BadUrl},
      {"tcp://broker:18x3", false, false, ErrorKind::BadUrl},
      {"tcp://", false, false, ErrorKind::BadUrl},
      {"unix:///run/mosquitto/mosquitto.sock", false, false, ErrorKind::UnsupportedFeature},
  };
  // A fresh capture for each URI means the secure-line check sees only that case's logging.
  for (const auto& c : cases) {
    logging::Capture capture("debug");
    auto client = MqttClient::from_config(with_uri(c.uri));
    EXPECT_EQ(client.has_value(), c.builds) << c.uri;
    if (!client) {
      EXPECT_EQ(client.error().kind(), c.kind) << c.uri << ": " << client.error().text();
    }
    EXPECT_EQ(capture.has(Level::Debug, kTarget, kSecureWithoutSettings), c.secure_line) << c.uri;
  }
  // TLS settings change nothing about what a URI must be.
  Config config = with_uri("1883");
  config.ssl = corvane::mqtt::SslConfig{};
  EXPECT_EQ(MqttClient::from_config(config).error().kind(), ErrorKind::BadUrl);
  EXPECT_EQ(MqttClient::from_config(with_uri("unix:///run/mosquitto.sock")).error().text(),
            "Unsupported feature: unix:// broker URIs (this MQTT library connects over TCP, TLS and WebSockets only)");
}

// A NUL would cut the text short where the library reads it as a C string: a client id
// "edge\0-7" would connect as "edge", a password would be checked short.
TEST(MqttClientBuild, TextsHoldingANulAreRefused) {
  const std::string nul("ab\0c", 4);
  const std::pair<std::string, std::function<void(Config&)>> cases[] = {
      {"uri", [&](Config& c) { c.uri = "tcp://broker:1883" + nul; }},
      {"client_id", [&](Config& c) { c.client_id = nul; }},
      {"user_name", [&](Config& c) { c.user_name = nul; }},
      {"password", [&](Config& c) { c.password = nul; }},
      {"lwt.topic",
       [&](Config& c) {
         // The NUL is in the will's topic, with a valid QoS of 1, so only the NUL can cause the
         // refusal.
         c.lwt = corvane::mqtt::LwtMessageConfig{nul, {1}, 1};
       }},
  };
  for (const auto& [key, spoil] : cases) {
    Config config;
    spoil(config);
    const auto refused = MqttClient::from_config(config);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Mqtt);
    // The error reports the NUL's index within the full text, followed by the key it was found in.
    const auto position = key == "uri" ? std::string("19") : std::string("2");
    EXPECT_EQ(refused.error().text(), "nul byte found in provided data at position: " + position + " (" + key + ")");
  }
}

TEST(MqttClientBuild, LastWillAndTlsRefusalsEndConstruction) {
  Config bad_will;
  // A will QoS of 3 is refused with "Bad QoS" and the Mqtt kind, and the client is never built.
  bad_will.lwt = corvane::mqtt::LwtMessageConfig{"will", {1}, 3};
  const auto will = MqttClient::from_config(bad_will);
  ASSERT_FALSE(will);
  EXPECT_EQ(will.error().kind(), ErrorKind::Mqtt);
  EXPECT_EQ(will.error().text(), "Bad QoS");
  Config low_byte = bad_will;
  // 256 has a low byte of 0, which is a valid QoS, so building succeeds.
  low_byte.lwt->qos = 256;  // only the low 8 bits count
  EXPECT_TRUE(MqttClient::from_config(low_byte));

  Config nul = with_uri("ssl://broker:8883");
  nul.ssl = corvane::mqtt::SslConfig{};
  // A NUL in a TLS path is refused in the same way as a NUL in the other texts.
  nul.ssl->ca_path = std::string("/a\0b", 4);
  const auto refused = MqttClient::from_config(nul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Mqtt);
}

TEST(MqttClientBuild, RequestsWhileNeverConnectedFailAtOnce) {
  auto client = MqttClient::from_config(Config{});
  ASSERT_TRUE(client);
  client_test::Runtime runtime;
  // A client that never connected fails publish and subscribe at once with the Mqtt kind, rather
  // than waiting.
  const auto published = runtime.run((*client)->publish(corvane::Message("t", {})));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), ErrorKind::Mqtt);
  EXPECT_EQ(runtime.run((*client)->subscribe("t")).error().kind(), ErrorKind::Mqtt);
  corvane::Message bad_qos("t", {});
  // The QoS is read from this user attribute, so "3" is refused before any connection state
  // matters.
  bad_qos.attr.insert_user("x-mqtt-publish-qos", "3");
  EXPECT_EQ(runtime.run((*client)->publish(bad_qos)).error().text(), "Bad QoS");
  // With nothing received, try_receive still succeeds and returns nullopt, not an error.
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

// What a broker's refusal reads as, including the CONNACK codes that mosquitto never
// sends in the tests (it answers a bad password with "not authorized").
TEST(MqttRefusalTexts, TheBrokersCodeIsNamedAndShown) {
  using corvane::mqtt::connect_refused_text;
  // When the flag is false the code is shown in decimal as a return code; when true it is shown in
  // hex as a reason code. Unknown codes are still shown, and 0x87 adds a note that bad credentials
  // are refused this way too.
  EXPECT_EQ(connect_refused_text(4, false), "Connection refused: bad user name or password (return code 4)");
  EXPECT_EQ(connect_refused_text(0x86, true), "Connection refused: Bad User Name or Password (reason code 0x86)");
  EXPECT_EQ(connect_refused_text(2, false), "Connection refused: identifier rejected (return code 2)");
  EXPECT_EQ(connect_refused_text(9, false), "Connection refused: unknown return code (return code 9)");
  EXPECT_EQ(connect_refused_text(0x87, true),
            "Connection refused: Not authorized (reason code 0x87): a bad user name or password is refused so too");
  EXPECT_EQ(corvane::mqtt::reason_text(0x97), "Quota exceeded (reason code 0x97)");
}

TEST(MqttRefusalTexts, APublishTheLibraryWillNotTakeIsRefusedOnlyForTheMessagesOwnFaults) {
  // These codes reflect a fault in the message itself, so the result is Refused and keeps the
  // library code in lower_code. The connection and state codes below map to Mqtt.
  for (const int code :
       {MQTTASYNC_BAD_UTF8_STRING, MQTTASYNC_TOPICNAME_TRUNCATED, MQTTASYNC_BAD_STRUCTURE, MQTTASYNC_BAD_QOS}) {
    const auto error = corvane::mqtt::publish_not_taken(code);
    EXPECT_EQ(error.kind(), ErrorKind::Refused) << code;
    EXPECT_EQ(error.lower_code(), code);
  }
  for (const int code : {MQTTASYNC_FAILURE, MQTTASYNC_DISCONNECTED, MQTTASYNC_MAX_BUFFERED_MESSAGES,
                         MQTTASYNC_OPERATION_INCOMPLETE, MQTTASYNC_NO_MORE_MSGIDS}) {
    EXPECT_EQ(corvane::mqtt::publish_not_taken(code).kind(), ErrorKind::Mqtt) << code;
  }
}

TEST(MqttNoDelay, BrokerAddressFromUri) {
  // Default ports depend on the scheme: 1883 for tcp and mqtt, 8883 for ssl, 80 for ws. User info
  // and path are dropped, IPv6 brackets are stripped, percent escapes are kept as written, and a
  // URI without a scheme counts as tcp. A URI yields nullopt when it has no host, port 0, a signed
  // port, extra colons, junk after the brackets, a bad escape, a non-ASCII host, no port when
  // schemeless, or an unknown scheme.
  const std::pair<std::string_view, std::optional<BrokerAddress>> cases[] = {
      {"tcp://localhost:1883", BrokerAddress{"localhost", "1883"}},
      {"mqtt://h", BrokerAddress{"h", "1883"}},
      {"ssl://h", BrokerAddress{"h", "8883"}},
      {"mqtts://h:9", BrokerAddress{"h", "9"}},
      {"ws://h/mqtt", BrokerAddress{"h", "80"}},
      {"wss://user:pw@h:444/mqtt", BrokerAddress{"h", "444"}},
      {"tcp://[::1]:1884", BrokerAddress{"::1", "1884"}},
      {"tcp://[::1]", BrokerAddress{"::1", "1883"}},
      {"tcp://[fe80::1%25eth0]:1", BrokerAddress{"fe80::1%25eth0", "1"}},
      {"tcp://a%2Db.example:1", BrokerAddress{"a%2Db.example", "1"}},
      {"localhost:1883", BrokerAddress{"localhost", "1883"}},  // the library's tcp
      {"[::1]:1885", BrokerAddress{"::1", "1885"}},
      {"unix:///run/mosquitto.sock", std::nullopt},
      {"tcp://", std::nullopt},
      {"tcp://:1883", std::nullopt},
      {"tcp://h:0", std::nullopt},
      {"tcp://h:+1", std::nullopt},
      {"tcp://h:1:2", std::nullopt},
      {"tcp://[::1]x", std::nullopt},
      {"tcp://[host]:1", std::nullopt},
      {"tcp://h%zz:1", std::nullopt},
      {"tcp://h\xc3\xa9:1", std::nullopt},
      {"[::1]", std::nullopt},
      {"localhost", std::nullopt},
      {"gopher://h:70", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) {
    const auto parsed = corvane::mqtt::parse_broker_uri(uri);
    // Comparing the results as optionals means a failed parse must match a nullopt expectation.
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, expected) << uri;
  }
}

TEST(MqttNoDelay, SetsItOnlyOnSocketsToTheBroker) {
  // Binding loopback with port 0 lets the kernel choose a free port. getsockname writes that port
  // back into `address`.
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
  // The value starts at -1, so a failed getsockopt cannot pass as either 0 or 1.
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
  // There are two outgoing sockets with different peers, plus `accepted`, the broker listener's
  // own end of the first connection.
  const int to_broker = connect_to(broker);
  const int to_elsewhere = connect_to(elsewhere);
  const int accepted = accept(broker_listener, nullptr, nullptr);

  client_test::Runtime runtime;
  // The broker is named "localhost" with the listener's port. The returned count says how many
  // sockets had TCP_NODELAY set.
  const auto count = runtime.run(
      corvane::mqtt::set_nodelay_towards(BrokerAddress{"localhost", std::to_string(ntohs(broker.sin_port))}));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(nodelay(to_broker), 1);
  EXPECT_EQ(nodelay(to_elsewhere), 0);
  EXPECT_EQ(nodelay(accepted), 0) << "the broker side's peer is the client, not the broker";
  // A host that cannot be resolved sets nothing and yields 0, not an error.
  EXPECT_EQ(runtime.run(corvane::mqtt::set_nodelay_towards(BrokerAddress{"no-such-host.invalid", "1"})), 0u);
  for (const int fd : {broker_listener, other_listener, to_broker, to_elsewhere, accepted}) close(fd);
}

}  // namespace

namespace {

using corvane::mqtt::MqttMessage;
using corvane::mqtt::Pushed;
using corvane::mqtt::RawItem;

TEST(MqttStream, RefusesMessagesWhenFullButNeverTheEndMarker) {
  // The stream holds at most two items.
  auto [sender, receiver] = corvane::mqtt::make_raw_stream(2);
  const auto message = [](std::string topic) { return RawItem(MqttMessage{std::move(topic), {}, 1, false, {}}); };
  EXPECT_EQ(sender.push(message("a")), Pushed::Queued);
  EXPECT_EQ(sender.push(message("b")), Pushed::Queued);
  RawItem refused = message("c");
  EXPECT_EQ(sender.push(std::move(refused)), Pushed::Full);
  EXPECT_EQ(std::get<MqttMessage>(refused).topic, "c") << "a refused item stays with the caller";
  // The end marker is queued even though two messages already fill the stream.
  EXPECT_EQ(sender.push(RawItem(corvane::EndMarker{})), Pushed::Queued);
  // Taking one makes room for one message again.
  const auto first = receiver.try_receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<MqttMessage>(**first).topic, "a");
  EXPECT_EQ(sender.push(message("d")), Pushed::Full) << "the end marker holds a place too";
  client_test::Runtime runtime;
  const auto second = runtime.run(receiver.receive());
  EXPECT_EQ(std::get<MqttMessage>(*second).topic, "b");
  // Once "b" is taken, there is room again, so "e" is queued.
  EXPECT_EQ(sender.push(message("e")), Pushed::Queued);
  const auto end = receiver.try_receive();
  // The end marker comes out in push order, before "e".
  EXPECT_TRUE(std::holds_alternative<corvane::EndMarker>(**end));
  const auto after = receiver.try_receive();
  EXPECT_EQ(std::get<MqttMessage>(**after).topic, "e");
}

}  // namespace

namespace {

using corvane::mqtt::ConnectionEnd;

// How many end markers the stream holds.
std::size_t markers(const corvane::mqtt::RawReceiver& stream) {
  // Counting drains the stream, stopping at the first empty or failed take. Each later check
  // therefore counts only the markers pushed since the previous one.
  std::size_t count = 0;
  for (auto item = stream.try_receive(); item && *item; item = stream.try_receive()) {
    count += std::holds_alternative<corvane::EndMarker>(**item) ? 1 : 0;
  }
  return count;
}

TEST(MqttConnectionEnd, EachConnectionEndsOnceAndALateReportEndsNoNewerOne) {
  auto [sender, receiver] = corvane::mqtt::make_raw_stream(4);
  // The connection tracker pushes its end markers into the stream that `receiver` drains.
  ConnectionEnd connection(sender);
  // A loss reported before any connection ends nothing.
  connection.lost(false);
  EXPECT_EQ(markers(receiver), 0u) << "no connection yet";

  connection.connected();
  connection.lost(false);
  connection.lost(false);  // the broker's DISCONNECT and the connection loss both report it
  // The two reports of the same loss produce a single marker.
  EXPECT_EQ(markers(receiver), 1u);

  // The loss of the first connection is reported only after a new connect began, or
  // even completed: it ends no new connection.
  connection.connected();
  // Starting a new connect while the previous connection was never reported lost pushes that
  // connection's marker.
  connection.connecting();
  EXPECT_EQ(markers(receiver), 1u) << "a connect ends the previous connection whose loss was never reported";
  // A loss reported while connecting belongs to the old connection, so no marker is pushed.
  connection.lost(false);
  EXPECT_EQ(markers(receiver), 0u) << "late report while connecting";
  connection.connected();
  // Passing true right after connected is again treated as the earlier connection's late report.
  connection.lost(true);
  EXPECT_EQ(markers(receiver), 0u) << "late report while the library says connected";
  // This loss belongs to the current connection, so it pushes exactly one marker.
  connection.lost(false);
  EXPECT_EQ(markers(receiver), 1u) << "the new connection's own loss";
}

}  // namespace

// The MQTT client against a real mosquitto on free loopback ports: round trips at both
// protocol levels, the end of a connection, the last will, TCP_NODELAY, a full stream,
// the consumer task, and TLS with certificates made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "../client_runtime.hpp"
#include "common/log.hpp"
#include "corvane/mqtt/client.hpp"
#include "test_support/mosquitto.hpp"

namespace {

using client_test::Runtime;
using corvane::Attributes;
using corvane::Bytes;
using corvane::Duration;
using corvane::ErrorKind;
using corvane::Message;
using corvane::Status;
using corvane::Timestamp;
using corvane::mqtt::Config;
using corvane::mqtt::MqttClient;
using corvane::mqtt::SslConfig;
using test_support::Mosquitto;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "corvane::mqtt::client";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::unique_ptr<MqttClient> make_client(Config config) {
  auto client = MqttClient::from_config(std::move(config));
  if (!client) throw std::runtime_error(client.error().text());
  return std::move(*client);
}

Config config_for(std::string uri, std::uint32_t version = 5) {
  Config config;
  config.uri = std::move(uri);
  config.version = version;
  return config;
}

// The sockets of this process whose peer is the loopback broker port `port`.
std::vector<int> sockets_to(int port) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

int nodelay_of(int fd) {
  int value = -1;
  socklen_t length = sizeof(value);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
  return value;
}

// Attributes that use every field that travels.
Attributes full_attributes() {
  Attributes attr;
  attr.timestamp = Timestamp{Duration{1700000000, 123456789}};
  attr.content_type = "application/msgpack";
  attr.content_encoding = "zlib";
  attr.reply_to = "replies/abc";
  attr.correlation_id = "req-42";
  attr.code = -1;
  attr.expiration = Duration{60, 250000000};
  attr.insert_user("site", "north");
  return attr;
}

// Waits (bounded) until `condition` holds, checking after each log line or 10 ms.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class MqttBus : public testing::TestWithParam<std::uint32_t> {
 protected:
  std::unique_ptr<MqttClient> connected(Config config) {
    auto client = make_client(std::move(config));
    const auto done = runtime_.run(client->connect());
    EXPECT_TRUE(done) << done.error().text();
    return client;
  }
  std::unique_ptr<MqttClient> connected() { return connected(config_for(broker_.uri(), GetParam())); }

  void subscribe(MqttClient& client, std::string filter) {
    const auto done = runtime_.run(client.subscribe(std::move(filter)));
    EXPECT_TRUE(done) << done.error().text();
  }
  void publish(MqttClient& client, Message message) {
    const auto done = runtime_.run(client.publish(std::move(message)));
    EXPECT_TRUE(done) << done.error().text();
  }
  corvane::Result<Message> receive(MqttClient& client) {
    auto next = runtime_.run(client_test::receive_within(client, 10s));
    if (!next) throw std::runtime_error("nothing received");
    return std::move(*next);
  }

  Mosquitto broker_;
  Runtime runtime_;
};

TEST_P(MqttBus, RoundTripKeepsPayloadAndAttributes) {
  auto sender = connected();
  auto receiver = connected();
  subscribe(*receiver, "rt/#");
  for (const int qos : {0, 1, 2}) {
    Message message("rt/one", Bytes{0, 1, 2, 0xff}, full_attributes());
    message.attr.set_mqtt_qos(static_cast<std::uint8_t>(qos));
    publish(*sender, message);
    auto got = receive(*receiver);
    ASSERT_TRUE(got) << got.error().text();
    Attributes expected = full_attributes();
    // Delivered at the lower of the publication's and the subscription's (1) level.
    expected.set_mqtt_qos(static_cast<std::uint8_t>(std::min(qos, 1)));
    EXPECT_EQ(got->topic, "rt/one");
    EXPECT_EQ(got->payload, message.payload);
    EXPECT_EQ(got->attr, expected) << to_string(got->attr);
  }

  // A status without a code arrives as the code; a retained message is marked so.
  Message retained("rt/kept", bytes_of("last"));
  retained.attr.status = Status::Ok;
  retained.attr.insert_user("x-mqtt-retain", "false");
  publish(*sender, retained);
  auto kept = receive(*receiver);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->attr.code, 0);
  EXPECT_EQ(kept->attr.status, std::nullopt);
  auto late = connected();
  subscribe(*late, "rt/kept");
  auto stored = receive(*late);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->payload, bytes_of("last"));
  EXPECT_EQ(stored->attr.user.at("x-mqtt-retain"), "true");
  // An empty retained payload deletes it only at level 5.
  Message clear("rt/kept", {});
  clear.attr.insert_user("x-mqtt-retain", "true");
  publish(*sender, clear);
  ASSERT_TRUE(receive(*receiver));
}

TEST_P(MqttBus, OwnPublicationsComeBackBelowLevelFiveOnly) {
  auto client = connected();
  auto other = connected();
  subscribe(*client, "echo/#");
  subscribe(*other, "echo/#");
  publish(*client, Message("echo/mine", bytes_of("1")));
  // `other` sees it once it got there; whatever `client` gets has arrived by then too.
  ASSERT_TRUE(receive(*other));
  publish(*other, Message("echo/theirs", bytes_of("2")));
  auto first = receive(*client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, GetParam() == 5 ? "echo/theirs" : "echo/mine");
}

TEST_P(MqttBus, SubscribeManyAndUnsubscribe) {
  auto sender = connected();
  auto receiver = connected();
  ASSERT_TRUE(runtime_.run(receiver->subscribe_many({"many/a", "many/+/c"})));
  publish(*sender, Message("many/a", {}));
  publish(*sender, Message("many/b/c", {}));
  EXPECT_EQ(receive(*receiver)->topic, "many/a");
  EXPECT_EQ(receive(*receiver)->topic, "many/b/c");
  ASSERT_TRUE(runtime_.run(receiver->unsubscribe("many/a")));
  publish(*sender, Message("many/a", {}));
  publish(*sender, Message("many/x/c", {}));
  EXPECT_EQ(receive(*receiver)->topic, "many/x/c");
}

TEST_P(MqttBus, LosingTheBrokerEndsReceiveOnceAndRefusesPublishing) {
  auto client = connected();
  subscribe(*client, "loss/#");
  EXPECT_TRUE(runtime_.run(client->is_connected()));
  broker_.stop();
  auto ended = receive(*client);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::Disconnected);
  EXPECT_FALSE(runtime_.run(client->is_connected()));
  EXPECT_FALSE(runtime_.run(client_test::receive_within(*client, 300ms))) << "a second end marker";

  const auto refused = runtime_.run(client->publish(Message("loss/queued", bytes_of("never"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Mqtt);

  broker_.start();
  const auto back = runtime_.run(client->reconnect());
  ASSERT_TRUE(back) << back.error().text();
  subscribe(*client, "loss/#");
  auto sender = connected();
  publish(*sender, Message("loss/after", bytes_of("now")));
  auto next = receive(*client);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->topic, "loss/after") << "the refused message was not kept for later";
}

TEST_P(MqttBus, TryReceiveTakesWhatWaitsAndConsumesTheEndMarker) {
  auto sender = connected();
  auto client = connected();
  subscribe(*client, "try/#");
  auto nothing = client->try_receive();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  publish(*sender, Message("try/a", {}));
  publish(*sender, Message("try/b", {}));
  EXPECT_EQ(receive(*client)->topic, "try/a");  // b is behind it in the stream by now
  ASSERT_TRUE(eventually([&] {
    auto b = client->try_receive();
    return b && *b && (*b)->topic == "try/b";
  }));
  broker_.stop();
  ASSERT_TRUE(eventually([&] { return !runtime_.run(client->is_connected()); }));
  auto marker = client->try_receive();
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, std::nullopt);
  EXPECT_FALSE(runtime_.run(client_test::receive_within(*client, 300ms))) << "the marker was consumed";
}

TEST_P(MqttBus, ConnectSetsNoDelayOnTheBrokerSocket) {
  auto client = make_client(config_for(broker_.uri(), GetParam()));
  ASSERT_TRUE(runtime_.run(client->connect()));
  const auto fds = sockets_to(broker_.port());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(nodelay_of(fds[0]), 1);
  // Again after a reconnect on a new socket.
  ASSERT_TRUE(runtime_.run(client->disconnect()));
  ASSERT_TRUE(runtime_.run(client->reconnect()));
  const auto again = sockets_to(broker_.port());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(nodelay_of(again[0]), 1);
}

TEST_P(MqttBus, LastWillIsSentWhenTheConnectionDiesWithoutDisconnect) {
  Config config = config_for(broker_.uri(), GetParam());
  config.lwt = corvane::mqtt::LwtMessageConfig{"will/gone", bytes_of("bye"), 0};
  auto client = make_client(std::move(config));
  ASSERT_TRUE(runtime_.run(client->connect()));
  ASSERT_EQ(sockets_to(broker_.port()).size(), 1u);
  // A retained probe tells when the watcher's subscription is in place.
  Message probe("will/ready", bytes_of("r"));
  probe.attr.insert_user("x-mqtt-retain", "true");
  auto prober = connected();
  publish(*prober, std::move(probe));
  ASSERT_TRUE(runtime_.run(prober->disconnect()));
  test_support::ProcessOptions options;
  options.args = {"-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-t", "will/#", "-C", "2", "-v", "-W", "30"};
  test_support::Process watcher("/usr/bin/mosquitto_sub", std::move(options));
  ASSERT_TRUE(watcher.wait_for_output("will/ready", 10s, test_support::Stream::Out));
  for (const int fd : sockets_to(broker_.port())) shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(watcher.wait_for_output("will/gone bye", 15s, test_support::Stream::Out))
      << watcher.output(test_support::Stream::Out);
  auto ended = receive(*client);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::Disconnected);
}

TEST_P(MqttBus, FullStreamDropsMessagesButNeverTheEndMarker) {
  logging::Capture capture("warn");
  auto sender = connected();
  auto client = connected();
  subscribe(*client, "flood/#");
  constexpr int kSent = 600;
  for (int i = 0; i < kSent; ++i) publish(*sender, Message("flood/" + std::to_string(i), {}));
  const auto dropped = [&] {
    const auto texts = capture.texts(kTarget);
    return std::count_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.starts_with("MQTT stream full"); });
  };
  ASSERT_TRUE(eventually([&] { return dropped() == kSent - 512; })) << dropped();
  broker_.stop();
  for (int i = 0; i < 512; ++i) {
    auto next = receive(*client);
    ASSERT_TRUE(next) << i << ": " << next.error().text();
    EXPECT_EQ(next->topic, "flood/" + std::to_string(i));
  }
  auto ended = receive(*client);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::Disconnected);
}

TEST_P(MqttBus, BadEnvelopeFailsOneReceiveAndTheClientGoesOn) {
  auto client = connected();
  subscribe(*client, "raw/#");
  test_support::ProcessOptions options;
  options.args = {"-h",      "127.0.0.1", "-p",         std::to_string(broker_.port()), "-V", "mqttv311", "-t",
                  "raw/bad", "-m",        "VELNgarbage"};
  ASSERT_EQ(test_support::run("/usr/bin/mosquitto_pub", options).status, 0);
  options.args[7] = "raw/plain";
  options.args[9] = "hello";
  ASSERT_EQ(test_support::run("/usr/bin/mosquitto_pub", options).status, 0);
  auto bad = receive(*client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::MsgPackDecode);
  auto plain = receive(*client);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload, bytes_of("hello"));
  EXPECT_EQ(plain->attr.content_type, "application/json");
}

TEST_P(MqttBus, ConsumerPassesMessagesAndTheEndAndSkipsWhatDoesNotMap) {
  logging::Capture capture("debug");
  auto client = connected();
  subscribe(*client, "con/#");
  auto receiver = runtime_.run(client->start_consuming());
  ASSERT_TRUE(receiver);
  test_support::ProcessOptions options;
  options.args = {"-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-t", "con/bad", "-m", "VELNx"};
  ASSERT_EQ(test_support::run("/usr/bin/mosquitto_pub", options).status, 0);
  auto sender = connected();
  publish(*sender, Message("con/good", bytes_of("g")));
  auto item = runtime_.run(client_test::within(receiver->async_receive(asio::use_awaitable), 10s));
  ASSERT_TRUE(item && *item);
  ASSERT_TRUE(std::holds_alternative<Message>(**item));
  EXPECT_EQ(std::get<Message>(**item).topic, "con/good");
  EXPECT_TRUE(capture.has(logging::Level::Debug, kTarget, "Running MQTT consumer"));
  EXPECT_THAT(capture.texts(kTarget), testing::Contains(testing::StartsWith("Error converting MQTT message: ")));

  broker_.stop();
  auto end = runtime_.run(client_test::within(receiver->async_receive(asio::use_awaitable), 10s));
  ASSERT_TRUE(end && *end);
  EXPECT_TRUE(std::holds_alternative<corvane::EndMarker>(**end));

  // With the receiver gone, each item is logged and dropped, and the task goes on.
  *receiver = {};
  broker_.start();
  ASSERT_TRUE(runtime_.run(client->reconnect()));
  subscribe(*client, "con/#");
  auto sender2 = connected();
  publish(*sender2, Message("con/lost", {}));
  publish(*sender2, Message("con/lost", {}));
  ASSERT_TRUE(eventually([&] {
    const auto texts = capture.texts(kTarget);
    return std::count(texts.begin(), texts.end(), "Error sending MQTT message to channel: Internal channel error") == 2;
  }));
}

// What a foreign subscriber sees: the payload unchanged at level 5, the envelope at every
// other level, including one the library chooses (7 is no level: 3.1.1 is tried first).
TEST(MqttLevels, PayloadOnTheWireByConfiguredVersion) {
  Mosquitto broker;
  Runtime runtime;
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {5, "6869"}, {4, "56454c4e"}, {7, "56454c4e"}, {3, "56454c4e"}};
  for (const auto& [version, start] : cases) {
    Config config = config_for(broker.uri(), version);
    config.client_id = "wire-v" + std::to_string(version);  // MQTT 3.1 needs one
    auto client = make_client(std::move(config));
    const auto connected = runtime.run(client->connect());
    ASSERT_TRUE(connected) << version << ": " << connected.error().text();
    const std::string topic = "wire/v" + std::to_string(version);
    Message message(topic, bytes_of("hi"));
    message.attr.insert_user("x-mqtt-retain", "true");
    ASSERT_TRUE(runtime.run(client->publish(std::move(message)))) << version;
    test_support::ProcessOptions options;
    options.args = {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic, "-C", "1", "-F",
                    "%x", "-W",        "10"};
    const auto seen = test_support::run("/usr/bin/mosquitto_sub", std::move(options));
    EXPECT_TRUE(seen.out.starts_with(start)) << version << ": " << seen.out;
  }
}

// What the client says it takes under way: the broker's Receive Maximum at MQTT 5 (20
// on a broker with default settings), the measured bound at 3.1.1, where there is none.
TEST(MqttLevels, PublishLimitIsTheBrokersReceiveMaximum) {
  Mosquitto plain;
  Mosquitto raised({.tls = false, .extra = "max_inflight_messages 100\n"});  // the limit is what is tested
  Runtime runtime;
  const struct {
    const Mosquitto* broker;
    std::uint32_t version;
    std::size_t limit;
  } cases[] = {{&plain, 5, 20}, {&raised, 5, 100}, {&plain, 4, MqttClient::kMqtt3PublishLimit}};
  for (const auto& c : cases) {
    auto client = make_client(config_for(c.broker->uri(), c.version));
    ASSERT_TRUE(runtime.run(client->connect())) << c.version;
    EXPECT_EQ(client->publish_limit(), c.limit) << c.version << " on " << c.broker->uri();
    (void)runtime.run(client->disconnect());
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MqttBus, testing::Values(5u, 4u),
                         [](const auto& level) { return "Mqtt" + std::to_string(level.param); });

class MqttTls : public testing::Test {
 protected:
  corvane::Result<void> connect_with(std::string uri, std::optional<SslConfig> ssl) {
    Config config = config_for(std::move(uri));
    config.ssl = std::move(ssl);
    auto client = MqttClient::from_config(std::move(config));
    if (!client) return std::unexpected(client.error());
    return runtime_.run((*client)->connect());
  }
  std::string at(std::string_view scheme, std::string_view host, int port) const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port);
  }
  SslConfig trusting(const std::filesystem::path& ca) const {
    SslConfig ssl;
    ssl.trust_store = ca.string();
    return ssl;
  }

  Mosquitto broker_{{.tls = true, .extra = {}}};
  Runtime runtime_;
};

TEST_F(MqttTls, TheRightAuthorityConnectsAndAWrongOneFails) {
  const auto& pki = broker_.pki();
  for (const auto host : {"127.0.0.1", "localhost"}) {
    const auto ok = connect_with(at("ssl", host, broker_.tls_port()), trusting(pki.ca_cert));
    EXPECT_TRUE(ok) << host << ": " << ok.error().text();
    const auto mqtts = connect_with(at("mqtts", host, broker_.tls_port()), trusting(pki.ca_cert));
    EXPECT_TRUE(mqtts) << host << ": " << mqtts.error().text();
  }
  const auto wrong = connect_with(at("ssl", "127.0.0.1", broker_.tls_port()), trusting(pki.wrong_ca_cert));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Mqtt);
}

TEST_F(MqttTls, AnotherHostsCertificateFailsUnlessVerifyIsOff) {
  const auto& pki = broker_.pki();
  const auto uri = at("ssl", "127.0.0.1", broker_.other_host_port());
  const auto checked = connect_with(uri, trusting(pki.ca_cert));
  ASSERT_FALSE(checked) << "the host name must be checked by default";
  EXPECT_EQ(checked.error().kind(), ErrorKind::Mqtt);
  auto explicit_on = trusting(pki.ca_cert);
  explicit_on.verify = true;
  EXPECT_FALSE(connect_with(uri, explicit_on));
  auto off = trusting(pki.ca_cert);
  off.verify = false;
  const auto accepted = connect_with(uri, off);
  EXPECT_TRUE(accepted) << accepted.error().text();
}

TEST_F(MqttTls, ClientCertificatesWork) {
  const auto& pki = broker_.pki();
  const auto uri = at("ssl", "localhost", broker_.client_cert_port());
  EXPECT_FALSE(connect_with(uri, trusting(pki.ca_cert))) << "the listener requires a client certificate";
  auto with_cert = trusting(pki.ca_cert);
  with_cert.key_store = pki.client_cert.string();
  with_cert.private_key = pki.client_key.string();
  const auto ok = connect_with(uri, with_cert);
  EXPECT_TRUE(ok) << ok.error().text();
}

TEST_F(MqttTls, SecureUrisWithoutSettings) {
  // tls:// gets no TLS options, so the library refuses to connect.
  const auto tls = connect_with(at("tls", "127.0.0.1", broker_.tls_port()), std::nullopt);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), ErrorKind::Mqtt);
  EXPECT_EQ(tls.error().text(), "Missing SSL/TLS options");
  // ssl:// gets the defaults with verification, which the test authority does not pass.
  const auto ssl = connect_with(at("ssl", "127.0.0.1", broker_.tls_port()), std::nullopt);
  ASSERT_FALSE(ssl);
  EXPECT_EQ(ssl.error().kind(), ErrorKind::Mqtt);
  // Round trip over TLS.
  Config config = config_for(at("ssl", "localhost", broker_.tls_port()));
  config.ssl = trusting(broker_.pki().ca_cert);
  auto a = make_client(config);
  auto b = make_client(config);
  ASSERT_TRUE(runtime_.run(a->connect()));
  ASSERT_TRUE(runtime_.run(b->connect()));
  ASSERT_TRUE(runtime_.run(b->subscribe("secure/#")));
  ASSERT_TRUE(runtime_.run(a->publish(Message("secure/x", bytes_of("s")))));
  auto got = runtime_.run(client_test::receive_within(*b, 10s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload, bytes_of("s"));
  for (const int fd : sockets_to(broker_.tls_port())) EXPECT_EQ(nodelay_of(fd), 1);
}

}  // namespace

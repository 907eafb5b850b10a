// The MQTT client against a real mosquitto on free loopback ports: round trips at both
// protocol levels, the end of a connection, the last will, TCP_NODELAY, a full stream,
// the consumer task, refusals by access rules, credentials and protocol limits, and TLS
// with certificates made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "../client_runtime.hpp"
#include "common/log.hpp"
#include "corvane/mqtt/client.hpp"
#include "test_support/mosquitto.hpp"
#include "test_support/sockets.hpp"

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
std::vector<int> sockets_to(int port) { return test_support::sockets_to_port(static_cast<std::uint16_t>(port)); }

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
  explicit MqttBus(test_support::MosquittoOptions options = {}) : broker_(std::move(options)) {}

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
  // An empty retained payload deletes it only at level 5, properties and all; below, it
  // travels in an envelope, which is no empty payload.
  Message clear("rt/kept", {});
  clear.attr.insert_user("x-mqtt-retain", "true");
  publish(*sender, clear);
  ASSERT_TRUE(receive(*receiver));
  auto later = connected();
  subscribe(*later, "rt/#");
  publish(*sender, Message("rt/sync", {}));  // retained messages come before it, if any
  auto first = receive(*later);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic, GetParam() == 5 ? "rt/sync" : "rt/kept");
}

// MQTT 5 correlation data is binary: a requester with binary ids gets them back exactly,
// even where each byte would grow threefold as U+FFFD.
TEST_P(MqttBus, BinaryCorrelationDataArrivesByteForByte) {
  auto sender = connected();
  auto receiver = connected();
  subscribe(*receiver, "corr/#");
  const std::string ids[] = {std::string("\xff\xfe\x00", 3), std::string(21'846, '\xff')};
  for (const auto& id : ids) {
    Message message("corr/x", bytes_of("{}"));
    message.attr.correlation_id = id;
    const auto published = runtime_.run(sender->publish(message));
    if (GetParam() != 5) {
      // The envelope's attributes are text: a binary id is refused, not mangled.
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().kind(), ErrorKind::Refused);
      continue;
    }
    ASSERT_TRUE(published) << published.error().text();
    auto got = receive(*receiver);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->attr.correlation_id, id);
  }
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
  client.reset();

  // Without a scheme the library connects over TCP all the same.
  auto bare = make_client(config_for("127.0.0.1:" + std::to_string(broker_.port()), GetParam()));
  ASSERT_TRUE(runtime_.run(bare->connect()));
  const auto bare_sockets = sockets_to(broker_.port());
  ASSERT_EQ(bare_sockets.size(), 1u);
  EXPECT_EQ(nodelay_of(bare_sockets[0]), 1);
}

TEST_P(MqttBus, LastWillIsSentWhenTheConnectionDiesWithoutDisconnect) {
  Config config = config_for(broker_.uri(), GetParam());
  config.lwt = corvane::mqtt::LwtMessageConfig{"will/gone", bytes_of("bye"), 1};
  auto client = make_client(std::move(config));
  const auto built = Timestamp::now();
  auto observer = connected(config_for(broker_.uri(), 5));  // as any level-5 subscriber sees it
  subscribe(*observer, "will/#");
  const auto before = sockets_to(broker_.port());
  ASSERT_TRUE(runtime_.run(client->connect()));
  std::vector<int> client_sockets;
  for (const int fd : sockets_to(broker_.port())) {
    if (std::ranges::find(before, fd) == before.end()) client_sockets.push_back(fd);
  }
  ASSERT_EQ(client_sockets.size(), 1u);
  // A retained probe tells when the watcher's subscription is in place.
  Message probe("will/ready", bytes_of("r"));
  probe.attr.insert_user("x-mqtt-retain", "true");
  auto prober = connected(config_for(broker_.uri(), 5));  // its payload raw on the wire
  publish(*prober, std::move(probe));
  ASSERT_TRUE(runtime_.run(prober->disconnect()));
  test_support::ProcessOptions options;
  // QoS, retain flag, topic and payload as they travel.
  options.args = {
      "-h",          "127.0.0.1", "-p", std::to_string(broker_.port()), "-t", "will/#", "-q", "1", "-C", "2", "-F",
      "%q|%r|%t|%p", "-W",        "30"};
  test_support::Process watcher("/usr/bin/mosquitto_sub", std::move(options));
  ASSERT_TRUE(watcher.wait_for_output("1|1|will/ready|r", 10s, test_support::Stream::Out));
  for (const int fd : client_sockets) shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(watcher.wait_for_output("1|0|will/gone|bye", 15s, test_support::Stream::Out))
      << watcher.output(test_support::Stream::Out);
  auto ended = receive(*client);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::Disconnected);

  auto ready = receive(*observer);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->topic, "will/ready");
  auto will = receive(*observer);
  ASSERT_TRUE(will);
  EXPECT_EQ(will->topic, "will/gone");
  EXPECT_EQ(will->payload, bytes_of("bye"));
  EXPECT_EQ(will->attr.content_type, "application/json");
  // At level 5 the will carries the properties of its mapping, among them the
  // timestamp of its making; below there are none, and it reads as arrived now.
  EXPECT_EQ(will->attr.timestamp < built, GetParam() == 5) << to_string(will->attr);
  // Not retained: a later subscriber does not get it.
  auto late = connected();
  subscribe(*late, "will/#");
  auto stored = receive(*late);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->topic, "will/ready");
  EXPECT_FALSE(runtime_.run(client_test::receive_within(*late, 300ms)));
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

// The access rules of a site that keeps its services to three trees.
constexpr std::string_view kSiteAcl =
    "topic readwrite requests/#\n"
    "topic readwrite replies/#\n"
    "topic readwrite events/#\n";

// A broker with access rules, and messages that no broker or encoder takes: each fails
// alone, and the connection goes on.
class MqttRefusals : public MqttBus {
 protected:
  MqttRefusals() : MqttBus({.acl = std::string(kSiteAcl)}) {}
};

TEST_P(MqttRefusals, ARefusedPublishFailsAloneAndTheConnectionGoesOn) {
  auto sender = connected();
  auto receiver = connected();
  subscribe(*receiver, "events/#");
  const std::string big(70'000, 'c');
  struct Case {
    std::string name;
    Message message;
    std::string at_v5;  // the refusal's text at level 5
    std::string below;  // the same below level 5; empty: the broker takes it silently
  };
  auto long_id = Message("events/x", bytes_of("{}"));
  long_id.attr.correlation_id = big;
  const Case cases[] = {
      {"denied by the access rules", Message("elsewhere/x", {}), "Not authorized (reason code 0x87)", ""},
      {"a $SYS topic", Message("$SYS/x", {}), "Not authorized (reason code 0x87)", ""},
      {"a shared subscription's name", Message("$share/g/x", {}), "Not authorized (reason code 0x87)", ""},
      {"correlation data over 65535 bytes", long_id,
       "Correlation Data of 70000 bytes is over the protocol's limit of 65535 bytes", ""},
      {"a topic over 65535 bytes", Message("events/" + big, {}),
       "Topic of 70007 bytes is over the protocol's limit of 65535 bytes",
       "Topic of 70007 bytes is over the protocol's limit of 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto published = runtime_.run(sender->publish(c.message));
    const auto& text = GetParam() == 5 ? c.at_v5 : c.below;
    if (text.empty()) {
      EXPECT_TRUE(published) << published.error().text();
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().kind(), ErrorKind::Refused);
      EXPECT_EQ(published.error().text(), text);
    }
    publish(*sender, Message("events/next", bytes_of(c.name)));
    auto next = receive(*receiver);
    ASSERT_TRUE(next) << next.error().text();
    if (c.name.starts_with("correlation") && GetParam() != 5) {  // an envelope takes it whole
      EXPECT_EQ(next->attr.correlation_id, big);
      next = receive(*receiver);
      ASSERT_TRUE(next);
    }
    EXPECT_EQ(next->topic, "events/next");
    EXPECT_EQ(next->payload, bytes_of(c.name));
  }
  EXPECT_TRUE(runtime_.run(sender->is_connected()));
}

INSTANTIATE_TEST_SUITE_P(Levels, MqttRefusals, testing::Values(5u, 4u),
                         [](const auto& level) { return "Mqtt" + std::to_string(level.param); });

// A server that takes the connection and never answers: the connect is still under way
// when the client goes. What the library held for it goes with the client, and the
// operation awaiting it ends (ChannelError) instead of waiting for good.
TEST(MqttAbandoned, AConnectUnderWayWhenTheClientGoesEndsWithChannelError) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the handshake; nobody reads
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  for (std::uint32_t version : {5u, 4u}) {
    Runtime runtime;
    auto client = make_client(config_for("tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), version));
    auto connect = asio::co_spawn(runtime.executor(), client->connect(), asio::use_future);
    EXPECT_EQ(connect.wait_for(300ms), std::future_status::timeout) << "the server answers nothing";
    // Gone on the runtime, as its owner would let it go there.
    runtime.run([&client]() -> asio::awaitable<void> {
      client.reset();
      co_return;
    }());
    ASSERT_EQ(connect.wait_for(5s), std::future_status::ready) << version << ": the connect waits for good";
    const auto connected = connect.get();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind(), ErrorKind::ChannelError) << connected.error().text();
  }
  ::close(listener);
}

TEST(MqttCredentials, ABadPasswordSaysSoAtBothLevels) {
  Mosquitto broker({.users = {{"ann", "right"}}});
  Runtime runtime;
  // mosquitto answers a bad password with "not authorized" at both levels.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {5, "Connection refused: Not authorized (reason code 0x87): a bad user name or password is refused so too"},
      {4, "Connection refused: not authorized (return code 5): a bad user name or password is refused so too"},
  };
  for (const auto& [version, text] : cases) {
    Config config = config_for(broker.uri(), version);
    config.user_name = "ann";
    config.password = "wrong";
    auto client = make_client(config);
    const auto refused = runtime.run(client->connect());
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Mqtt);
    EXPECT_EQ(refused.error().text(), text);
    config.password = "right";
    auto good = make_client(config);
    const auto accepted = runtime.run(good->connect());
    EXPECT_TRUE(accepted) << version << ": " << accepted.error().text();
  }
}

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

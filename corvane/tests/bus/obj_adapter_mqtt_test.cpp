// The object adapter over MQTT against a broker as sites run it, with access rules:
// requests whose replies the broker refuses (a response topic outside the rules, `$`
// topics) or that cannot be encoded within the protocol's limits (correlation data over
// 65,535 bytes), at both protocol levels. None of them ends the loop, and binary
// correlation data comes back exactly.
#include "rpc_bus.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"
#include "corvane/mqtt/client.hpp"
#include "test_support/mosquitto.hpp"

namespace {

using client_test::Runtime;
using corvane::Bytes;
using corvane::Message;
using corvane::ObjAdapter;
using corvane::Result;
using corvane::mqtt::MqttClient;
using logging::Level;
using rpc_bus::bytes;
using rpc_bus::RunningAdapter;
using namespace std::chrono_literals;

constexpr std::string_view kAdapterTarget = "corvane::obj_adapter";
constexpr std::string_view kEcho = "requests/vigil/v1/svc/echo";
constexpr std::string_view kReplies = "replies/p";

// A site that keeps its services to three trees.
constexpr std::string_view kSiteAcl =
    "topic readwrite requests/#\n"
    "topic readwrite replies/#\n"
    "topic readwrite events/#\n";

class EchoSkel final : public corvane::Skel {
 public:
  corvane::SemVer api_version() const override { return corvane::SemVer{1, 0, 0, {}, {}}; }
  Result<Bytes> invoke(std::string_view function, const Message& request) override {
    if (function != "echo") return std::unexpected(corvane::Error::unknown_function(std::string(function)));
    return request.payload;
  }
};

std::unique_ptr<MqttClient> connected_client(Runtime& runtime, const std::string& uri, std::uint32_t version) {
  corvane::mqtt::Config config;
  config.uri = uri;
  config.version = version;
  auto client = MqttClient::from_config(std::move(config));
  if (!client) throw std::runtime_error(client.error().text());
  const auto connected = runtime.run((*client)->connect());
  if (!connected) throw std::runtime_error(connected.error().text());
  return std::move(*client);
}

// A requester at one protocol level (below 5 its requests travel in the envelope),
// with its replies on replies/p.
class Requester {
 public:
  Requester(Runtime& runtime, const std::string& uri, std::uint32_t version)
      : runtime_(runtime), client_(connected_client(runtime, uri, version)) {
    const auto subscribed = runtime_.run(client_->subscribe(std::string(kReplies)));
    EXPECT_TRUE(subscribed) << subscribed.error().text();
  }

  void send(std::string reply_to, std::string correlation_id, std::string_view payload = "\"x\"") {
    auto attr = corvane::Attributes::with_content_type("application/json");
    attr.reply_to = std::move(reply_to);
    attr.correlation_id = std::move(correlation_id);
    const auto sent = runtime_.run(client_->publish(Message(std::string(kEcho), bytes(payload), attr)));
    EXPECT_TRUE(sent) << sent.error().text();
  }

  // The reply with this correlation id, skipping others; nothing after `timeout`.
  std::optional<Message> reply(const std::string& correlation_id, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = runtime_.run(client_test::receive_within(*client_, 200ms));
      if (next && *next && (*next)->attr.correlation_id == correlation_id) return std::move(**next);
    }
    return std::nullopt;
  }

  // Asks until the adapter answers: its subscription is then in place.
  void wait_until_served() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto id = "probe-" + std::to_string(attempt);
      send(std::string(kReplies), id);
      if (reply(id, 100ms)) return;
    }
    FAIL() << "the adapter never answered";
  }

 private:
  Runtime& runtime_;
  std::unique_ptr<MqttClient> client_;
};

// Waits (bounded) for a warning of the adapter's with this text.
bool logged_within(const logging::Capture& capture, const std::string& text, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!capture.has(Level::Warn, kAdapterTarget, text)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The adapter's protocol level is the parameter.
class AdapterOnMqtt : public testing::TestWithParam<std::uint32_t> {
 protected:
  AdapterOnMqtt() {
    corvane::ClientList clients;
    clients.push_back(connected_client(runtime_, broker_.uri(), GetParam()));
    adapter_.emplace(ObjAdapter::new_multi_namespace("plugvigil", "vigil", "0.3.2", std::move(clients)));
    adapter_->register_singleton("svc", std::make_unique<EchoSkel>());
  }

  test_support::Mosquitto broker_{{.acl = std::string(kSiteAcl)}};
  Runtime runtime_{2};
  std::optional<ObjAdapter> adapter_;
};

TEST_P(AdapterOnMqtt, NoReplyTheBrokerOrTheEncoderRefusesEndsTheLoop) {
  const bool v5 = GetParam() == 5;
  const std::string long_id(70'000, 'c');
  struct Case {
    std::string name;
    std::uint32_t requester;  // its protocol level
    std::string reply_to;
    std::string correlation_id;
    std::string warning;  // logged at level 5; below, the broker drops the reply silently
  };
  const Case cases[] = {
      {"a response topic outside the access rules", 5, "elsewhere/x", "c-acl",
       R"(Dropping a refused reply to "elsewhere/x": Not authorized (reason code 0x87))"},
      {"a $SYS response topic", 5, "$SYS/x", "c-sys",
       R"(Dropping a refused reply to "$SYS/x": Not authorized (reason code 0x87))"},
      {"a shared subscription's name", 5, "$share/g/x", "c-share",
       R"(Dropping a refused reply to "$share/g/x": Not authorized (reason code 0x87))"},
      {"correlation data over 65535 bytes from an envelope", 4, std::string(kReplies), long_id,
       R"(Dropping a refused reply to "replies/p": Correlation Data of 70000 bytes is over the protocol's limit of 65535 bytes)"},
  };
  logging::Capture capture("corvane=warn");
  RunningAdapter running(runtime_, *adapter_);
  Requester at5(runtime_, broker_.uri(), 5);
  Requester at4(runtime_, broker_.uri(), 4);
  // At level 5 a requester's properties reach the adapter; below, only an envelope does.
  auto& any = v5 ? at5 : at4;
  any.wait_until_served();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (c.requester == 5 ? any : at4).send(c.reply_to, c.correlation_id);
    // An envelope carries any length: below level 5 the long id comes back whole.
    if (!v5 && c.correlation_id == long_id) {
      EXPECT_TRUE(at4.reply(long_id));
    }
    // A level-5 reply reaches a 3.1.1 requester without its properties, so the next
    // request comes from one that can match its reply.
    const auto good = "after " + c.name;
    any.send(std::string(kReplies), good);
    ASSERT_TRUE(any.reply(good)) << "the loop ended";
    // The broker's refusal may come after the next reply.
    if (v5) {
      EXPECT_TRUE(logged_within(capture, c.warning)) << c.warning;
    }
  }

  // Binary correlation data, which would grow threefold as text, comes back exactly.
  if (v5) {
    for (const auto& id : {std::string("\xff\xfe\x00", 3), std::string(21'846, '\xff')}) {
      at5.send(std::string(kReplies), id);
      EXPECT_TRUE(at5.reply(id)) << id.size() << " bytes";
    }
  }
  if (auto ended = running.ended(0ms)) FAIL() << "the adapter stopped: " << (*ended ? "" : ended->error().text());
  const auto stopped = running.stop();
  EXPECT_TRUE(stopped) << stopped.error().text();
  if (!v5) {
    for (const auto& text : capture.texts(kAdapterTarget)) EXPECT_FALSE(text.starts_with("Dropping a refused")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, AdapterOnMqtt, testing::Values(5u, 4u),
                         [](const auto& level) { return "Mqtt" + std::to_string(level.param); });

}  // namespace

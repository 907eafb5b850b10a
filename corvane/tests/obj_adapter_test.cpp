// The object adapter's loop against scripted clients: what it does with each kind of
// receive result, with publish failures and with MQTT retained messages. The transport
// itself is tested through the real hub (bus/obj_adapter_test.cpp); here a client is a
// queue of receive results and a record of what was published, which is all the loop
// sees of it.
#include "corvane/obj_adapter.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client_runtime.hpp"
#include "common/log.hpp"
#include "corvane/rpc.hpp"
#include "test_support/process.hpp"

namespace {

using client_test::Runtime;
using corvane::Bytes;
using corvane::Error;
using corvane::ErrorKind;
using corvane::Message;
using corvane::ObjAdapter;
using corvane::Result;
using logging::Level;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "corvane::obj_adapter";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class ScriptedClient final : public corvane::Client {
 public:
  explicit ScriptedClient(std::string protocol) : protocol_(std::move(protocol)) {
    std::tie(inbound_tx_, inbound_rx_) = corvane::make_queue<Inbound>();
  }

  // What the next receives yield, in order.
  void deliver(Message message) { inbound_tx_.try_send(std::make_shared<Result<Message>>(std::move(message))); }
  void deliver(Error error) {
    inbound_tx_.try_send(std::make_shared<Result<Message>>(std::unexpected(std::move(error))));
  }
  // The next receive throws instead of yielding.
  void deliver_throw() { inbound_tx_.try_send(nullptr); }
  // Publishes of replies throw from now on.
  void throw_publishes() { throw_publishes_ = true; }
  // What the client says it takes under way at once.
  void set_publish_limit(std::size_t limit) { limit_ = limit; }
  std::size_t publish_limit() const override { return limit_; }
  // connect or subscribe never complete (until abandoned); `hung` counts the calls that
  // reached a hang or a held publish.
  void hang_connect() { hang_connect_ = true; }
  void hang_subscribe() { hang_subscribe_ = true; }
  std::atomic<int> hung{0};
  // Held publishes that went on after their release.
  std::atomic<int> released{0};
  // Publishes on topics that begin with `prefix` fail with this error from now on.
  void fail_publishes(Error error, std::string prefix = "") {
    std::lock_guard lock(mutex_);
    publish_error_ = std::move(error);
    failing_prefix_ = std::move(prefix);
  }
  // connect and subscribe fail with these errors.
  void fail_connect(Error error) { connect_error_ = std::move(error); }
  void fail_subscribe(Error error) { subscribe_error_ = std::move(error); }
  std::vector<Message> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  std::vector<std::string> filters() const {
    std::lock_guard lock(mutex_);
    return filters_;
  }
  bool connected() const { return connected_; }

  std::string_view protocol() const override { return protocol_; }
  std::string fixup_topic(std::string_view topic) const override { return corvane::topic_to_wire(topic); }
  std::string fixup_filter(std::string_view filter) const override { return corvane::filter_to_wire(filter); }
  asio::awaitable<Result<void>> connect() override {
    ++connects_;
    if (hang_connect_) co_await hang();
    if (connect_error_) co_return std::unexpected(*connect_error_);
    connected_ = true;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> reconnect() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> disconnect() override {
    connected_ = false;
    co_return Result<void>{};
  }
  asio::awaitable<bool> is_connected() override { co_return connected_.load(); }
  // From now on each publish on a topic that begins with `prefix` is recorded at once
  // and then completes only after release_publishes.
  void hold_publishes(std::string prefix = "replies/") {
    std::lock_guard lock(mutex_);
    held_prefix_ = std::move(prefix);
    std::tie(gate_tx_, gate_rx_) = corvane::make_queue<bool>();
    held_ = true;
  }
  void release_publishes() {
    std::lock_guard lock(mutex_);
    held_ = false;
    gate_tx_ = {};  // a closed gate lets every waiting publish through
  }
  asio::awaitable<Result<void>> publish(Message message) override {
    if (throw_publishes_ && message.topic.starts_with("replies/")) throw std::runtime_error("publish broke");
    std::optional<corvane::QueueReceiver<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      if (publish_error_ && message.topic.starts_with(failing_prefix_)) co_return std::unexpected(*publish_error_);
      published_.push_back(std::move(message));
      if (held_ && published_.back().topic.starts_with(held_prefix_)) gate = gate_rx_;
    }
    if (!gate) co_return Result<void>{};
    ++hung;
    (void)co_await gate->async_receive(asio::use_awaitable);
    std::optional<Error> answer;
    {
      std::lock_guard lock(mutex_);  // a failure set while held is what the broker answered
      answer = publish_error_;
    }
    ++released;  // the last use of this client
    if (answer) co_return std::unexpected(std::move(*answer));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> subscribe(std::string filter) override {
    if (hang_subscribe_) co_await hang();
    if (subscribe_error_) co_return std::unexpected(*subscribe_error_);
    std::lock_guard lock(mutex_);
    filters_.push_back(std::move(filter));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> subscribe_many(std::vector<std::string> filters) override {
    return corvane::subscribe_each(*this, std::move(filters));
  }
  asio::awaitable<Result<void>> unsubscribe(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<corvane::ConsumingReceiver>> start_consuming() override {
    co_return std::unexpected(Error::unsupported_feature("start_consuming"));
  }
  asio::awaitable<Result<Message>> receive() override {
    auto item = co_await inbound_rx_.async_receive(asio::use_awaitable);
    if (!item) co_return std::unexpected(Error::channel_error());
    if (*item == nullptr) throw std::runtime_error("receive broke");
    co_return std::move(**item);
  }
  Result<std::optional<Message>> try_receive() override { return std::optional<Message>(); }

 private:
  // Waits for a gate that never opens; only cancelling ends it.
  asio::awaitable<void> hang() {
    auto [never_tx, never_rx] = corvane::make_queue<bool>();
    ++hung;
    (void)co_await never_rx.async_receive(asio::use_awaitable);
  }

  std::string protocol_;
  std::size_t limit_ = corvane::Client::kNoPublishLimit;
  std::atomic<bool> throw_publishes_{false};
  bool hang_connect_ = false;
  bool hang_subscribe_ = false;
  // Boxed: GCC 12 sees uninitialized members when a Result moves through the queue.
  using Inbound = std::shared_ptr<Result<Message>>;
  corvane::QueueSender<Inbound> inbound_tx_;
  corvane::QueueReceiver<Inbound> inbound_rx_;
  mutable std::mutex mutex_;
  std::vector<Message> published_;
  std::vector<std::string> filters_;
  std::optional<Error> publish_error_;
  std::string failing_prefix_;
  std::optional<Error> connect_error_;
  std::optional<Error> subscribe_error_;
  std::atomic<bool> connected_{false};
  bool held_ = false;
  std::string held_prefix_;
  corvane::QueueSender<bool> gate_tx_;
  corvane::QueueReceiver<bool> gate_rx_;

 public:
  std::atomic<int> connects_{0};
};

// Answers "echo" with the payload.
class EchoSkel final : public corvane::Skel {
 public:
  corvane::SemVer api_version() const override { return corvane::SemVer{1, 0, 0, {}, {}}; }
  Result<Bytes> invoke(std::string_view function, const Message& request) override {
    if (function != "echo") return std::unexpected(Error::unknown_function(std::string(function)));
    return request.payload;
  }
};

Message request(std::string correlation_id, std::string_view payload = "x") {
  auto attr = corvane::Attributes::with_content_type("application/json");
  attr.reply_to = "replies/test";
  attr.correlation_id = std::move(correlation_id);
  return Message("requests/ns/v1/echo/echo", bytes(payload), attr);
}

struct Fixture {
  explicit Fixture(std::vector<std::string> protocols) {
    corvane::ClientList list;
    for (auto& protocol : protocols) {
      auto client = std::make_unique<ScriptedClient>(protocol);
      clients.push_back(client.get());
      list.push_back(std::move(client));
    }
    adapter = std::make_unique<ObjAdapter>(ObjAdapter::new_multi_namespace("svc", "ns", "1.2.3", std::move(list)));
    adapter->register_singleton("echo", std::make_unique<EchoSkel>());
  }
  Runtime runtime;
  std::vector<ScriptedClient*> clients;
  std::unique_ptr<ObjAdapter> adapter;
};

std::vector<std::string> topics(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message.topic);
  return out;
}

// Waits (bounded) until the adapter has logged this text; whether it has.
bool wait_for_log(const logging::Capture& capture, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    if (std::ranges::count(capture.texts(kTarget), text) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits (bounded) until `count` holds `expected`; what it holds then.
template <typename Count>
auto wait_for_count(Count count, decltype(count()) expected) {
  for (int i = 0; i < 1000 && count() < expected; ++i) std::this_thread::sleep_for(10ms);
  return count();
}

TEST(ObjAdapterLoop, AMessageAClientCannotConvertIsDroppedAndTheNextServed) {
  Fixture f({"mqtt"});
  auto& client = *f.clients[0];
  logging::Capture capture("corvane=warn");
  client.deliver(Error::serialization_error());
  client.deliver(Error::msgpack_decode("missing field `content-type`"));
  client.deliver(request("c-1", "\"after\""));
  client.deliver(Error::disconnected());
  const auto result = f.runtime.run(f.adapter->run());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Disconnected);

  EXPECT_EQ(client.filters(), std::vector<std::string>{"requests/ns/v1/echo/#"});
  EXPECT_EQ(topics(client.published()), (std::vector<std::string>{"events/service/v1/svc/startup", "replies/test",
                                                                  "events/service/v1/svc/shutdown"}));
  EXPECT_EQ(client.published()[1].payload, bytes("\"after\""));
  EXPECT_TRUE(capture.has(Level::Warn, kTarget, "Dropping a message that could not be read: Serialization Error"));
  EXPECT_TRUE(
      capture.has(Level::Warn, kTarget, "Dropping a message that could not be read: missing field `content-type`"));
  EXPECT_FALSE(client.connected());  // disconnected on the way out
}

TEST(ObjAdapterLoop, RepliesToTopicsThatCannotBePublishedOnAreDropped) {
  Fixture f({"mqtt"});
  auto& client = *f.clients[0];
  logging::Capture capture("corvane=warn");
  for (std::string topic :
       std::initializer_list<std::string>{"", "replies/+", "replies/#", "replies/\xff", std::string("a\0b", 3)}) {
    auto bad = request("bad");
    bad.attr.reply_to = topic;
    client.deliver(bad);
  }
  client.deliver(request("good"));
  client.deliver(Error::disconnected());
  (void)f.runtime.run(f.adapter->run());
  const auto published = client.published();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[1].attr.correlation_id, "good");
  EXPECT_EQ(
      capture.texts(kTarget),
      (std::vector<std::string>{"Dropping a reply to a topic that cannot be published on: \"\"",
                                "Dropping a reply to a topic that cannot be published on: \"replies/+\"",
                                "Dropping a reply to a topic that cannot be published on: \"replies/#\"",
                                "Dropping a reply to a topic that cannot be published on: \"replies/\xef\xbf\xbd\"",
                                "Dropping a reply to a topic that cannot be published on: \"a\\0b\""}));
}

TEST(ObjAdapterLoop, TransportFailuresEndTheLoop) {
  for (auto failure : {Error::disconnected(), Error::channel_error()}) {
    Fixture f({"ombu", "ombu"});
    f.clients[1]->deliver(failure);
    const auto result = f.runtime.run(f.adapter->run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
  }
}

// A reply the broker refuses (an access rule on the requester's response topic, a `$`
// topic) or that cannot be encoded is the requester's problem; a refused message of the
// service's own would be refused again after a restart. Both are logged and dropped.
TEST(ObjAdapterLoop, RefusedRepliesAndMessagesAreLoggedAndDroppedAndTheLoopGoesOn) {
  Fixture f({"mqtt"});
  auto& client = *f.clients[0];
  const auto refusal = Error::refused(0x87, "Not authorized (reason code 0x87)");
  client.fail_publishes(refusal, "$SYS/");
  logging::Capture capture("corvane=warn");
  auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
  auto denied = request("denied");
  denied.attr.reply_to = "$SYS/x";
  client.deliver(denied);
  ASSERT_TRUE(f.adapter->publisher().publish_msg(Message("$SYS/own", bytes("{}"))));
  client.deliver(request("good"));
  const auto logged = [&] {
    return capture.has(Level::Warn, kTarget, "Dropping a refused reply to \"$SYS/x\": " + refusal.text()) &&
           capture.has(Level::Error, kTarget, "Dropping a refused message on \"$SYS/own\": " + refusal.text());
  };
  const auto answered = [&] {
    return std::ranges::any_of(client.published(), [](const Message& m) { return m.attr.correlation_id == "good"; });
  };
  for (int i = 0; i < 500 && !(logged() && answered()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged());
  EXPECT_TRUE(answered());
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout) << "a refusal ended the loop";

  client.deliver(Error::disconnected());
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Disconnected);
}

// A failed transport still ends the loop, through a reply or a message alike.
TEST(ObjAdapterLoop, AFailedTransportUnderAReplyOrAMessageEndsTheLoop) {
  {
    Fixture f({"ombu"});
    f.clients[0]->fail_publishes(Error::ombu("ZeroMq Error: Resource temporarily unavailable"));
    f.clients[0]->deliver(request("c-1"));
    const auto result = f.runtime.run(f.adapter->run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "ZeroMq Error: Resource temporarily unavailable");
  }
  {
    Fixture f({"ombu", "ombu"});
    f.clients[0]->fail_publishes(Error::mqtt(-3, "Disconnected"));
    ASSERT_TRUE(f.adapter->publisher().publish_msg(Message("a/b", bytes("1"))));
    const auto result = f.runtime.run(f.adapter->run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::mqtt(-3, "Disconnected"));
    // The message was under way on the second client when the first one's failure ended
    // the loop.
    EXPECT_EQ(topics(f.clients[1]->published()),
              (std::vector<std::string>{"events/service/v1/svc/startup", "a/b", "events/service/v1/svc/shutdown"}));
  }
}

// Replies whose publish has not completed yet: the loop reads on while up to 64 are
// under way, keeps their order, and its end waits for them.
TEST(ObjAdapterLoop, RepliesGoOutWhileTheNextRequestsAreRead) {
  Fixture f({"mqtt"});
  auto& client = *f.clients[0];
  client.hold_publishes();
  constexpr std::size_t kRequests = 100;
  for (std::size_t i = 0; i < kRequests; ++i) client.deliver(request("c-" + std::to_string(i)));
  logging::Capture capture("corvane=trace");
  auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
  const auto started = [&] { return client.published().size(); };  // the startup event, then replies
  // The startup event, then 64 replies under way at once; the 65th waits for room, and
  // nothing but a settled publish can give it some.
  ASSERT_TRUE(wait_for_log(capture, "The window is full on a mqtt client: waiting for room"));
  EXPECT_EQ(wait_for_count(started, 1 + corvane::kPublishesInFlight), 1 + corvane::kPublishesInFlight);

  client.release_publishes();
  EXPECT_EQ(wait_for_count(started, 1 + kRequests), 1 + kRequests);
  // The end comes while replies are held again: run waits until they have gone.
  client.hold_publishes();
  client.deliver(request("last"));
  client.deliver(Error::disconnected());
  ASSERT_TRUE(wait_for_log(capture, "The loop ended; settling 1 publishes under way"));
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
  client.release_publishes();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().error().kind(), ErrorKind::Disconnected);

  const auto published = client.published();
  ASSERT_EQ(published.size(), 3 + kRequests);  // and the shutdown event
  for (std::size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ(published[1 + i].attr.correlation_id, "c-" + std::to_string(i));
  }
  EXPECT_EQ(published[1 + kRequests].attr.correlation_id, "last");
}

// Each client has its own share of the window, no larger than the client takes (an
// MQTT 5 broker's Receive Maximum, 20 on a default mosquitto).
TEST(ObjAdapterLoop, PublishersMessagesGoOutWithoutWaitingForEachInTheirOrder) {
  Fixture f({"mqtt", "ombu"});
  for (auto* client : f.clients) client->hold_publishes("events/device/");
  f.clients[1]->set_publish_limit(20);
  auto publisher = f.adapter->publisher();
  constexpr std::size_t kMessages = 40;  // more than the second client's share
  for (std::size_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(publisher.publish_msg(Message("events/device/" + std::to_string(i), bytes("{}"))));
  }
  logging::Capture capture("corvane=trace");
  auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
  // Message 20 went out on the first client and waits for room on the second.
  ASSERT_TRUE(wait_for_log(capture, "The window is full on a ombu client: waiting for room"));
  EXPECT_EQ(wait_for_count([&] { return f.clients[0]->published().size(); }, 22), 22u);
  EXPECT_EQ(wait_for_count([&] { return f.clients[1]->published().size(); }, 21), 21u);

  for (auto* client : f.clients) client->release_publishes();
  ASSERT_TRUE(publisher.send(corvane::command::Shutdown{}));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  for (auto* client : f.clients) {
    const auto published = topics(client->published());
    ASSERT_EQ(published.size(), kMessages + 2);
    for (std::size_t i = 0; i < kMessages; ++i) EXPECT_EQ(published[1 + i], "events/device/" + std::to_string(i));
  }
}

// A stop keeps what happened: the messages queued before it go out, then the shutdown
// event; what comes after the stop, messages and requests alike, is left.
TEST(ObjAdapterStop, WhatWasQueuedBeforeAStopIsPublishedBeforeTheShutdownEvent) {
  Fixture f({"ombu", "mqtt"});
  auto& slow = *f.clients[1];
  slow.hold_publishes("events/device/");
  slow.set_publish_limit(10);
  auto publisher = f.adapter->publisher();
  constexpr int kBefore = 150;  // more than the window and the read-ahead hold
  for (int i = 0; i < kBefore; ++i) {
    ASSERT_TRUE(publisher.publish_msg(Message("events/device/" + std::to_string(i), bytes("{}"))));
  }
  std::future<Result<void>> running;
  {
    logging::Capture traces("corvane=trace");
    running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
    ASSERT_TRUE(wait_for_log(traces, "The window is full on a mqtt client: waiting for room"));
  }
  // The stop comes while a backlog is queued, and something after it. (Traces are off
  // from here: copying them while the loop writes one per publish would slow the drain.)
  logging::Capture capture("corvane=info");
  ASSERT_TRUE(publisher.request_stop());
  ASSERT_TRUE(publisher.publish_msg(Message("events/device/after", bytes("{}"))));
  slow.release_publishes();
  ASSERT_TRUE(wait_for_log(capture, "Stopping: publishing what was queued before the stop"));
  slow.deliver(request("after"));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  for (auto* client : f.clients) {
    const auto published = topics(client->published());
    ASSERT_EQ(published.size(), kBefore + 2u);
    EXPECT_EQ(published.front(), "events/service/v1/svc/startup");
    for (int i = 0; i < kBefore; ++i) EXPECT_EQ(published[1 + i], "events/device/" + std::to_string(i));
    EXPECT_EQ(published.back(), "events/service/v1/svc/shutdown");
  }
}

// A broker that stops acknowledging cannot hold a stop: past the drain budget the loop
// ends, says how many queued messages it dropped, and the shutdown sequence follows.
TEST(ObjAdapterStop, PastTheDrainBudgetTheRestIsDroppedAndCounted) {
  Fixture f({"mqtt"});
  auto& client = *f.clients[0];
  client.hold_publishes("events/device/");
  client.set_publish_limit(10);
  auto publisher = f.adapter->publisher();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(publisher.publish_msg(Message("events/device/x", bytes("{}"))));
  logging::Capture capture("corvane=trace");
  auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
  ASSERT_TRUE(wait_for_log(capture, "The window is full on a mqtt client: waiting for room"));
  ASSERT_TRUE(publisher.request_stop());
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(capture.has(Level::Warn, kTarget, "The stop's drain ran out of time (2 s): 20 queued messages dropped"));
  EXPECT_TRUE(
      capture.has(Level::Warn, kTarget, "The stop's drain ran out of time (2 s): 10 publishes not acknowledged"));
  EXPECT_EQ(topics(client.published()).back(), "events/service/v1/svc/shutdown");
  EXPECT_FALSE(client.connected());
  // The publishes the loop gave up on still hold the client: let them end before it goes.
  client.release_publishes();
  EXPECT_EQ(wait_for_count([&] { return client.released.load(); }, 10), 10);
}

// A stop at any step of start-up abandons the step that waits on the broker, leaves
// nothing connected, says what was not sent and is a success.
TEST(ObjAdapterStop, AStopDuringStartUpEndsRunAtOnceWithSuccess) {
  struct Case {
    std::string step;
    std::function<void(ScriptedClient&)> hang;
  };
  const Case cases[] = {
      {"connecting", [](ScriptedClient& client) { client.hang_connect(); }},
      {"publishing the startup event", [](ScriptedClient& client) { client.hold_publishes("events/service/"); }},
      {"subscribing", [](ScriptedClient& client) { client.hang_subscribe(); }},
  };
  for (const auto& c : cases) {
    Fixture f({"ombu", "mqtt"});
    auto& client = *f.clients[1];
    c.hang(client);
    auto publisher = f.adapter->publisher();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(publisher.publish_msg(Message("events/device/x", bytes("{}"))));
    logging::Capture capture("corvane=warn");
    auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
    ASSERT_EQ(wait_for_count([&] { return client.hung.load(); }, 1), 1) << c.step;
    ASSERT_TRUE(publisher.request_stop());
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << c.step;
    EXPECT_TRUE(running.get()) << c.step;
    EXPECT_EQ(capture.texts(kTarget),
              std::vector<std::string>{"Stopped while " + c.step +
                                       ": the service events and 3 queued messages were not sent"});
    for (auto* each : f.clients) {
      EXPECT_FALSE(each->connected()) << c.step;
      EXPECT_EQ(topics(each->published()).size(), c.step == "connecting" ? 0u : 1u) << c.step;
    }
    client.release_publishes();
  }
}

// A stop that came before run is seen at once: nothing connects.
TEST(ObjAdapterStop, AStopBeforeRunConnectsNothing) {
  Fixture f({"mqtt"});
  ASSERT_TRUE(f.adapter->publisher().request_stop());
  EXPECT_TRUE(f.runtime.run(f.adapter->run()));
  EXPECT_EQ(f.clients[0]->connects_, 0);
}

// What ends the loop keeps its own cause: a publish that fails while the loop's end
// waits for those under way, a source whose read throws, a publish that throws.
TEST(ObjAdapterLoop, LateAndThrownFailuresEndTheLoopWithTheirOwnCause) {
  {
    Fixture f({"mqtt"});
    auto& client = *f.clients[0];
    client.hold_publishes("events/device/");
    auto publisher = f.adapter->publisher();
    ASSERT_TRUE(publisher.publish_msg(Message("events/device/x", bytes("{}"))));
    ASSERT_TRUE(publisher.send(corvane::command::Shutdown{}));
    logging::Capture capture("corvane=trace");
    auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
    ASSERT_TRUE(wait_for_log(capture, "The loop ended; settling 1 publishes under way"));
    client.fail_publishes(Error::mqtt(-3, "Disconnected"));
    client.release_publishes();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Disconnected");
  }
  {
    Fixture f({"ombu", "mqtt"});
    f.clients[1]->deliver_throw();
    logging::Capture capture("corvane=error");
    const auto result = f.runtime.run(f.adapter->run(), 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "receive broke");
    EXPECT_TRUE(capture.has(Level::Error, kTarget, "A source of the loop failed: receive broke"));
  }
  {
    Fixture f({"mqtt"});
    f.clients[0]->throw_publishes();
    f.clients[0]->deliver(request("c-1"));
    const auto result = f.runtime.run(f.adapter->run(), 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "publish broke");
  }
}

TEST(ObjAdapterLoop, RetainedMessagesAreClearedOnMqttClientsOnly) {
  Fixture f({"ombu", "mqtt"});
  auto publisher = f.adapter->publisher();
  const auto retained = corvane::AttributesBuilder().mqtt_retain().finalize();
  logging::Capture capture("corvane=debug");
  for (std::string topic : {"scan/a", "scan/b", "scan/a"}) {
    ASSERT_TRUE(publisher.publish_msg(Message(topic, bytes("[]"), retained)));
  }
  ASSERT_TRUE(publisher.publish_msg(Message("event/c", bytes("{}"))));
  ASSERT_TRUE(publisher.send(corvane::command::Shutdown{}));
  ASSERT_TRUE(f.runtime.run(f.adapter->run()));

  const auto on_mqtt = f.clients[1]->published();
  EXPECT_EQ(topics(on_mqtt),
            (std::vector<std::string>{"events/service/v1/svc/startup", "scan/a", "scan/b", "scan/a", "event/c",
                                      "events/service/v1/svc/shutdown", "scan/a", "scan/b"}));
  for (std::size_t i = 6; i < 8; ++i) {
    EXPECT_TRUE(on_mqtt[i].payload.empty());
    EXPECT_TRUE(on_mqtt[i].attr.is_mqtt_retain());
  }
  EXPECT_EQ(topics(f.clients[0]->published()),
            (std::vector<std::string>{"events/service/v1/svc/startup", "scan/a", "scan/b", "scan/a", "event/c",
                                      "events/service/v1/svc/shutdown"}));
  EXPECT_EQ(capture.texts(kTarget),
            (std::vector<std::string>{"Subscribing to: {requests/ns/v1/echo/#}", "Found retain message on 'scan/a'",
                                      "Found retain message on 'scan/b'", "Object adapter received a shutdown request",
                                      "Clearing retain messages on: {scan/a, scan/b}"}));
}

TEST(ObjAdapterLoop, WithoutMqttClientsNothingIsTracked) {
  Fixture f({"ombu"});
  auto publisher = f.adapter->publisher();
  logging::Capture capture("corvane=debug");
  ASSERT_TRUE(
      publisher.publish_msg(Message("scan/a", bytes("[]"), corvane::AttributesBuilder().mqtt_retain().finalize())));
  ASSERT_TRUE(publisher.send(corvane::command::Shutdown{}));
  ASSERT_TRUE(f.runtime.run(f.adapter->run()));
  EXPECT_EQ(f.clients[0]->published().size(), 3u);
  for (const auto& text : capture.texts(kTarget)) {
    EXPECT_EQ(text.find("retain"), std::string::npos) << text;
  }
}

TEST(ObjAdapterLoop, ConnectTriesEveryClientAndSubscribeStopsAtTheFirstFailure) {
  {
    Fixture f({"ombu", "mqtt", "ombu"});
    f.clients[0]->fail_connect(Error::mqtt(-1, "first"));
    f.clients[1]->fail_connect(Error::mqtt(-1, "second"));
    const auto result = f.runtime.run(f.adapter->run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "first");
    for (auto* client : f.clients) EXPECT_EQ(client->connects_, 1);
    EXPECT_TRUE(f.clients[2]->published().empty());  // no startup event
  }
  {
    Fixture f({"ombu", "ombu", "ombu"});
    f.clients[1]->fail_subscribe(Error::ombu("refused"));
    const auto result = f.runtime.run(f.adapter->run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "refused");
    EXPECT_EQ(topics(f.clients[2]->published()), std::vector<std::string>{"events/service/v1/svc/startup"});
    EXPECT_TRUE(f.clients[2]->filters().empty());
    for (auto* client : f.clients) EXPECT_TRUE(client->connected());  // left connected
  }
}

TEST(ObjAdapterLoop, NothingToSubscribeToOrNoClientIsAnEmptyAdapter) {
  {
    Runtime runtime;
    auto client = std::make_unique<ScriptedClient>("ombu");
    auto* seen = client.get();
    corvane::ClientList list;
    list.push_back(std::move(client));
    auto adapter = ObjAdapter::new_multi_namespace("svc", "ns", "1", std::move(list));
    logging::Capture capture("corvane=warn");
    const auto result = runtime.run(adapter.run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Empty network adapter");
    EXPECT_TRUE(capture.has(Level::Warn, kTarget, "Trying to run an actor adapter with no subscriptions"));
    EXPECT_FALSE(seen->connected());
  }
  {
    Runtime runtime;
    auto adapter = ObjAdapter::new_multi_namespace("svc", "ns", "1", {});
    adapter.register_singleton("echo", std::make_unique<EchoSkel>());
    const auto result = runtime.run(adapter.run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::EmptyAdapter);
  }
}

TEST(ObjAdapterLoop, CommandsRegisterAndDeregisterAndRefuseReplies) {
  Fixture f({"ombu"});
  auto publisher = f.adapter->publisher();
  logging::Capture capture("corvane=debug");
  ASSERT_TRUE(publisher.send(corvane::command::Register{"late", "7", std::make_unique<EchoSkel>()}));
  ASSERT_TRUE(publisher.send(corvane::command::Deregister{corvane::SemVer{1, 9, 0, {}, {}}, "echo", ""}));
  auto [reply_tx, reply_rx] = corvane::make_queue<corvane::OwnedAsyncSkel>();
  ASSERT_TRUE(publisher.send(corvane::command::DeregisterWithReply{corvane::SemVer{}, "late", "7", reply_tx}));
  reply_tx = {};
  ASSERT_TRUE(publisher.send(corvane::command::Shutdown{}));
  ASSERT_TRUE(f.runtime.run(f.adapter->run()));

  EXPECT_EQ(capture.texts(kTarget),
            (std::vector<std::string>{"Subscribing to: {requests/ns/v1/echo/#}", "Register a new object: [late, 7]",
                                      "Registering an RPC skel v1 on 'ns/v1/late/7' for '7'",
                                      "Deregister an object: v1 [echo, ]", "Unsupported request for object adapter",
                                      "Object adapter received a shutdown request"}));
  EXPECT_NE(f.adapter->deregister(corvane::SemVer{1, 0, 0, {}, {}}, "late", "7"), nullptr);
  EXPECT_EQ(f.adapter->deregister(corvane::SemVer{1, 0, 0, {}, {}}, "echo", ""), nullptr);
  EXPECT_FALSE(reply_rx.try_receive().has_value());  // closed unanswered
}

// Answers "wait" once the test opens its gate, holding the loop until then.
class GateSkel final : public corvane::Skel {
 public:
  corvane::SemVer api_version() const override { return corvane::SemVer{1, 0, 0, {}, {}}; }
  Result<Bytes> invoke(std::string_view function, const Message&) override {
    if (function != "wait") return std::unexpected(Error::unknown_function(std::string(function)));
    entered_.set_value();
    open_.wait();
    return bytes("\"opened\"");
  }
  bool entered(std::chrono::milliseconds limit) { return entered_future_.wait_for(limit) == std::future_status::ready; }
  void open() { opener_.set_value(); }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> opener_;
  std::shared_future<void> open_ = opener_.get_future().share();
};

// Polls `done` every 5 ms for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

using Stage = corvane::LoopProgress::Stage;

// A readiness signal needs the start-up event out and every subscription made before
// Serving, and a stop signal needs Ended before the shutdown sequence.
TEST(ObjAdapterProgress, ServingComesAfterStartAndSubscriptionsAndEndedBeforeTheShutdownEvent) {
  struct Seen {
    Stage stage;
    std::vector<std::string> published;
    std::size_t filters;
  };
  {
    Fixture f({"mqtt", "ombu"});
    std::vector<Seen> seen;
    f.adapter->report_progress_to(std::make_shared<corvane::LoopProgress>([&](Stage stage) {
      seen.push_back({stage, topics(f.clients[1]->published()), f.clients[1]->filters().size()});
    }));
    f.clients[0]->deliver(Error::disconnected());
    ASSERT_FALSE(f.runtime.run(f.adapter->run()));
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].stage, Stage::Serving);
    EXPECT_EQ(seen[0].published, std::vector<std::string>{"events/service/v1/svc/startup"});
    EXPECT_EQ(seen[0].filters, 1U) << "the last client is subscribed too";
    EXPECT_EQ(seen[1].stage, Stage::Ended);
    EXPECT_EQ(seen[1].published, std::vector<std::string>{"events/service/v1/svc/startup"});
  }
  {
    Fixture f({"ombu"});
    f.clients[0]->fail_subscribe(Error::ombu("refused"));
    auto progress = std::make_shared<corvane::LoopProgress>();
    f.adapter->report_progress_to(progress);
    ASSERT_FALSE(f.runtime.run(f.adapter->run()));
    EXPECT_EQ(progress->stage(), Stage::Starting) << "a failed start-up never serves";
  }
}

// What a watchdog judges by: an idle loop has nothing pending, a handler that does not
// return and a publish that is not acknowledged both leave work pending until they end.
TEST(ObjAdapterProgress, AHangingHandlerAndAnUnacknowledgedPublishArePendingAndAnIdleLoopIsNot) {
  Fixture f({"mqtt"});
  auto& client = *f.clients[0];
  auto gate = std::make_unique<GateSkel>();
  auto& held = *gate;
  f.adapter->register_singleton("gate", std::move(gate));
  auto progress = std::make_shared<corvane::LoopProgress>();
  f.adapter->report_progress_to(progress);
  // Anything pending at all shows an age of at least an hour an hour from now.
  const auto pending = [&] { return progress->pending_for(corvane::LoopProgress::Clock::now() + 1h) >= 1h; };

  auto running = asio::co_spawn(f.runtime.executor(), f.adapter->run(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return progress->stage() == Stage::Serving; }));
  EXPECT_FALSE(pending()) << "idle after the start";

  auto wait = request("held");
  wait.topic = "requests/ns/v1/gate/wait";
  client.deliver(wait);
  ASSERT_TRUE(held.entered(10s));
  EXPECT_TRUE(pending()) << "the loop is inside a handler";

  client.hold_publishes();
  held.open();
  ASSERT_TRUE(eventually([&] { return client.published().size() == 2; })) << "the reply is under way";
  EXPECT_TRUE(pending()) << "the reply is not acknowledged";

  client.release_publishes();
  EXPECT_TRUE(eventually([&] { return !pending(); })) << "idle again once the reply has gone";

  client.deliver(Error::disconnected());
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_EQ(progress->stage(), Stage::Ended);
}

constexpr const char* kChildVariable = "CORVANE_SHUTDOWN_HANDLER_CHILD";

// In a child process of its own, since COUNTER counts for the whole process: three calls
// queue three shutdown commands, the fourth must end the process with status 1.
[[noreturn]] void play_shutdown_handler_child() {
  auto [sender, receiver] = corvane::make_queue<corvane::Command>();
  const auto publisher = corvane::ServicePublisher::with_content_type(sender, "application/json", false);
  if (!publisher.send(corvane::command::Publish{Message("events/device/x", bytes("{}"))})) std::_Exit(4);
  for (int i = 0; i < 3; ++i) {
    if (!ObjAdapter::shutdown_handler(publisher)) std::_Exit(4);
  }
  // What was queued before a stop stays ahead of it.
  std::string queued;
  for (auto item = receiver.try_receive(); item && *item; item = receiver.try_receive()) {
    queued += std::holds_alternative<corvane::command::Shutdown>(**item) ? "S" : "P";
  }
  std::printf("queued %s after %u calls\n", queued.c_str(), corvane::COUNTER.load());
  std::fflush(stdout);
  (void)ObjAdapter::shutdown_handler(publisher);
  std::printf("the fourth call returned\n");
  std::fflush(stdout);
  std::_Exit(3);
}

// Started as that child, the test binary plays it before any test runs.
[[maybe_unused]] const bool kIsShutdownHandlerChild = [] {
  if (std::getenv(kChildVariable) != nullptr) play_shutdown_handler_child();
  return false;
}();

// The loop's step for one request, without a client: the reply it would publish, or
// nothing for each way a request is dropped.
TEST(ObjAdapterRequests, AnswerRequestGivesTheReplyTheLoopWouldPublish) {
  Fixture f(std::vector<std::string>{});
  auto compressed = request("zipped", "\"packed\"");
  compressed.attr.content_encoding = "gzip";
  compressed.payload = *corvane::compress(compressed.payload, corvane::CompressionType::Gzip);
  auto corrupt = request("corrupt");
  corrupt.attr.content_encoding = "gzip";
  auto expired = request("expired");
  expired.attr.timestamp = corvane::Timestamp{{1, 0}};
  expired.attr.expiration = corvane::Duration{1, 0};
  auto no_reply_to = request("nobody");
  no_reply_to.attr.reply_to.reset();
  auto wildcard = request("wild");
  wildcard.attr.reply_to = "replies/#";
  auto unknown = request("unknown");
  unknown.topic = "requests/ns/v1/echo/shout";
  auto bad_topic = request("bad");
  bad_topic.topic = "replies/ns/v1/echo/echo";
  auto elsewhere = request("elsewhere");
  elsewhere.topic = "requests/ns/v1/other/echo";

  struct Case {
    const char* name;
    Message request;
    std::optional<std::pair<std::int32_t, std::string>> reply;  // code and payload
  };
  const Case cases[] = {
      {"plain", request("c-1", "\"hi\""), std::pair{0, "\"hi\""}},
      {"compressed", compressed, std::pair{0, "\"packed\""}},
      {"unknown function", unknown, std::pair{-1, "\"Unknown Function: shout\""}},
      {"corrupt compression", corrupt, std::nullopt},
      {"expired", expired, std::nullopt},
      {"no reply-to", no_reply_to, std::nullopt},
      {"reply-to with a wildcard", wildcard, std::nullopt},
      {"not a request topic", bad_topic, std::nullopt},
      {"no such object", elsewhere, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reply = f.adapter->answer_request(c.request);
    ASSERT_EQ(reply.has_value(), c.reply.has_value()) << c.name;
    if (!reply) continue;
    EXPECT_EQ(reply->topic, "replies/test") << c.name;
    EXPECT_EQ(reply->attr.correlation_id, c.request.attr.correlation_id) << c.name;
    EXPECT_EQ(reply->attr.content_type, "application/json") << c.name;
    EXPECT_EQ(reply->attr.code, c.reply->first) << c.name;
    EXPECT_EQ(reply->payload, bytes(c.reply->second)) << c.name;
  }
}

TEST(ShutdownHandler, ReportsAnAdapterThatIsGone) {
  auto [sender, receiver] = corvane::make_queue<corvane::Command>();
  const auto orphan = corvane::ServicePublisher::with_content_type(sender, "application/json", false);
  receiver = {};
  logging::Capture capture;
  const auto refused = ObjAdapter::shutdown_handler(orphan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ChannelError);
  EXPECT_TRUE(capture.has(Level::Error, kTarget, "Could not queue a shutdown request: Internal channel error"));
}

TEST(ShutdownHandler, TheFourthCallEndsTheProcessWithStatusOne) {
  test_support::ProcessOptions options;
  options.env = {{kChildVariable, "1"}};
  const auto child = test_support::run(std::filesystem::read_symlink("/proc/self/exe"), options, 60s);
  EXPECT_EQ(child.status, 1) << child.out << child.err;
  EXPECT_NE(child.out.find("queued PSSS after 3 calls"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("returned"), std::string::npos) << child.out;
}

}  // namespace

// The ombu client through a real stand-in hub, over ipc in a temp folder and over tcp on
// free loopback ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <zmq.hpp>

#include "common/log.hpp"
#include "ombu_bus.hpp"
#include "test_support/env.hpp"
#include "test_support/frames.hpp"

namespace {

using client_test::Runtime;
using corvane::Attributes;
using corvane::Status;
using logging::Level;
using ombu_bus::client_of;
using ombu_bus::text_message;
using test_support::Hub;
using test_support::HubTransport;
using namespace std::chrono_literals;

// Log target of the client's records; the tests below count and match only captured lines that
// carry it, so records from other components cannot satisfy them.
constexpr std::string_view kTarget = "corvane::ombu::client";

// Each test runs once per transport and gets its own hub, runtime and publishing client; `hub_` is
// declared before `publisher_`, so the hub exists by the time `client_of` reads its URIs.
class OmbuBus : public testing::TestWithParam<HubTransport> {
 protected:
  // A subscriber that already receives what `publisher_` sends on `filters`.
  std::unique_ptr<corvane::ombu::OmbuClient> subscriber(const std::vector<std::string>& filters) {
    // Each filter is subscribed first and "sync/#" last, and only then does `sync` run; `sync`
    // needs the "sync/#" subscription to see its probes, and once it returns the earlier
    // subscriptions have reached the hub too.
    auto client = client_of(hub_);
    for (const auto& filter : filters) EXPECT_TRUE(runtime_.run(client->subscribe(filter)));
    EXPECT_TRUE(runtime_.run(client->subscribe("sync/#")));
    // When this returns, the client already receives what `publisher_` sends and holds no leftover
    // probe or end marker, so tests can expect their own messages first.
    runtime_.run(ombu_bus::sync(*publisher_, *client));
    return client;
  }

  // Runs the publish to completion on the runtime; a failed send is recorded as a test failure,
  // but the test goes on.
  void publish(corvane::Message message) {
    const auto sent = runtime_.run(publisher_->publish(std::move(message)));
    EXPECT_TRUE(sent) << sent.error().text();
  }

  corvane::Message receive(corvane::Client& client) {
    // The outer optional is empty on timeout and the inner result holds a receive error; both
    // throw, and gtest turns the uncaught exception into a failure of the test instead of a hang.
    auto next = runtime_.run(client_test::receive_within(client));
    if (!next || !*next) throw std::runtime_error("nothing received");
    return std::move(**next);
  }

  Hub hub_{GetParam()};
  Runtime runtime_;
  std::unique_ptr<corvane::ombu::OmbuClient> publisher_ = client_of(hub_);
};

// A raw SUB socket on the hub, reading whole messages as frames.
class RawSubscriber {
 public:
  // The empty subscription takes every topic, and the 50 ms receive timeout makes `next()` come
  // back empty when nothing is there; the probe loop below relies on that.
  explicit RawSubscriber(const Hub& hub) {
    socket_.set(zmq::sockopt::subscribe, "");
    socket_.set(zmq::sockopt::rcvtimeo, 50);
    socket_.connect(hub.sub_uri());
  }

  std::vector<std::string> next() { return test_support::receive_frames(socket_); }

 private:
  // `context_` is declared before `socket_`, so the socket is built after the context and
  // destroyed before it.
  zmq::context_t context_;
  zmq::socket_t socket_{context_, zmq::socket_type::sub};
};

TEST_P(OmbuBus, PublishSendsTopicPayloadAndAttributeJsonExactly) {
  RawSubscriber raw(hub_);
  // One probe per round, reading for 50 ms each time, for at most 200 rounds; the loop stops at
  // the first message the raw socket sees, which means its subscription has reached the hub.
  for (int attempt = 0; attempt < 200 && raw.next().empty(); ++attempt) publish(text_message("sync/probe", ""));
  publish(text_message("sync/end", ""));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Drains every probe still in flight up to the end marker, within 10 s, so the next `raw.next()`
  // reads the message published after it.
  for (auto frames = raw.next(); frames.empty() || frames[0] != "sync/end"; frames = raw.next()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probes never came back";
  }

  Attributes attributes;
  // Worked example from the expected frame: 1700000000 s plus 123456789 ns is written as
  // 1700000000.123456, an expiration of 30 s plus 500000000 ns as 30.5, and code -3 as
  // "status":"error" with no code field.
  attributes.timestamp = corvane::Timestamp{{1700000000, 123'456'789}};
  attributes.reply_to = "replies/7";
  attributes.correlation_id = "c-1";
  attributes.code = -3;
  attributes.expiration = corvane::Duration{30, 500'000'000};
  attributes.user = {{"k", "v"}};
  publish(corvane::Message("a/b", corvane::Bytes{'{', '}'}, attributes));
  EXPECT_EQ(raw.next(),
            (std::vector<std::string>{
                "a/b", "{}",
                R"({"timestamp":1700000000.123456,"content-type":"application/json","reply-to":"replies/7",)"
                R"("correlation-id":"c-1","status":"error","expiration":30.5,"user":{"k":"v"}})"}));

  // With only a timestamp set, the JSON holds just timestamp and content-type, and the empty topic
  // and payload still go out as two empty frames.
  Attributes defaults;
  defaults.timestamp = corvane::Timestamp{{5, 0}};
  publish(corvane::Message("", corvane::Bytes{}, defaults));
  EXPECT_EQ(raw.next(), (std::vector<std::string>{"", "", R"({"timestamp":5.0,"content-type":"application/json"})"}));
}

// Attributes that JSON cannot hold are this message's problem: it is refused alone.
TEST_P(OmbuBus, AMessageWhoseAttributesCannotBeWrittenIsRefusedAlone) {
  auto client = subscriber({"w/"});
  auto attributes = Attributes::with_content_type("application/json");
  // A user value that JSON cannot hold, so writing the attributes frame fails for this message
  // only.
  attributes.user = {{"k", "\xff"}};
  const auto refused = runtime_.run(publisher_->publish(corvane::Message("w/bad", corvane::Bytes{}, attributes)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), corvane::ErrorKind::Refused);
  // The next message on the same client must still arrive, which shows the refusal left the client
  // usable.
  publish(text_message("w/next", "1"));
  EXPECT_EQ(receive(*client).topic, "w/next");
}

TEST_P(OmbuBus, CodeAndStatusFoldIntoOneCodeOnTheWay) {
  auto client = subscriber({"fold/#"});
  struct Case {
    std::optional<std::int32_t> code;
    std::optional<Status> status;
    std::optional<std::int32_t> arrives;
  };
  // Per the table, any code arrives reduced to its sign (-3 to -1, 5 to 1), even beside an Error
  // status; a status alone maps Error to -1, Continue to 1 and Ok to 0; with neither, no code
  // arrives; and status never arrives.
  const Case cases[] = {
      {-3, std::nullopt, -1},
      {std::nullopt, Status::Error, -1},
      {0, std::nullopt, 0},
      {5, Status::Error, 1},
      {std::nullopt, Status::Continue, 1},
      {std::nullopt, Status::Ok, 0},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Attributes attributes;
    attributes.code = c.code;
    attributes.status = c.status;
    publish(corvane::Message("fold/x", {}, attributes));
    const auto arrived = receive(*client);
    EXPECT_EQ(arrived.attr.code, c.arrives);
    EXPECT_FALSE(arrived.attr.status);
  }
}

TEST_P(OmbuBus, SubscriptionsArePrefixesAfterOneTrailingHash) {
  const std::vector<std::string> candidates = {"a/b/c", "a/bc", "a/b", "a/+/c", "a/+/c/d", "a/x/c", "a/b/#x", "z"};
  // Traced: "a/b/#" acts as prefix "a/b/", so "a/b" and "a/bc" stay out; "#" alone matches
  // everything; "+" is no wildcard, so "a/+/c" matches itself and "a/+/c/d"; "a/b/##" drops one
  // hash and matches only "a/b/#x".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a/b/#", {"a/b/c", "a/b/#x"}},
      {"#", candidates},
      {"a/+/c", {"a/+/c", "a/+/c/d"}},
      {"a/b/##", {"a/b/#x"}},
  };
  for (const auto& [filter, expected] : cases) {
    // A fresh subscriber for each case keeps earlier filters from letting extra topics through;
    // the expected lists follow publish order because everything takes one path.
    auto client = subscriber({filter});
    for (const auto& topic : candidates) publish(text_message(topic, "x"));
    EXPECT_EQ(runtime_.run(ombu_bus::topics_until_end(*publisher_, *client)), expected) << filter;
  }
}

TEST_P(OmbuBus, SubscribeManyAndUnsubscribe) {
  auto client = subscriber({});
  EXPECT_TRUE(runtime_.run(client->subscribe_many({"m/1/#", "m/2/#", "m/3/#"})));
  // Filters added later take effect at the hub a moment later too, so they need their own sync
  // before anything is published; "m/4/x" matches none of them.
  runtime_.run(ombu_bus::sync(*publisher_, *client));
  for (const char* topic : {"m/1/x", "m/2/x", "m/3/x", "m/4/x"}) publish(text_message(topic, ""));
  EXPECT_EQ(runtime_.run(ombu_bus::topics_until_end(*publisher_, *client)),
            (std::vector<std::string>{"m/1/x", "m/2/x", "m/3/x"}));

  // After this, only "m/1/#" is left among the m/ filters, so just "m/1/x" may come back.
  EXPECT_TRUE(runtime_.run(client->unsubscribe("m/2/#")));
  for (const char* topic : {"m/1/x", "m/2/x"}) publish(text_message(topic, ""));
  EXPECT_EQ(runtime_.run(ombu_bus::topics_until_end(*publisher_, *client)), (std::vector<std::string>{"m/1/x"}));
}

// Any process on the machine may push anything into the hub: what cannot be read is
// logged and skipped, and the subscriber thread goes on.
TEST_P(OmbuBus, MalformedMessagesAreLoggedAndSkipped) {
  // The capture is set to debug so that the skip records, written at that level, are kept.
  logging::Capture capture("corvane=debug");
  auto client = subscriber({"#"});
  const std::string good = R"({"timestamp":1,"content-type":"application/json"})";
  // Each bad message is pushed ahead of a numbered good one, so the expected list proves that the
  // subscriber went on after every bad message, and the count below proves each was logged.
  const std::vector<std::vector<std::string>> bad = {
      {"raw/bad", "p", "not json"},
      {"raw/bad", "p", "{\"timestamp\":1,\"content-type\":\"\xff\"}"},
      {"raw/bad", "p", R"({"timestamp":1})"},
      {"raw/bad", "p", R"({"timestamp":1,"content-type":"x","code":1,"code":1})"},
      {"raw/bad", "p", R"({"timestamp":1,"content-type":"x","status":"warn"})"},
      {"raw/bad", "p", R"({"timestamp":1,"content-type":"x","code":2147483648})"},
      {"raw/bad", "p", R"({"timestamp":-1,"content-type":"x"})"},
      {"raw/bad", "p", R"({"timestamp":1e300,"content-type":"x"})"},
      {"raw/bad", "p", good, "fourth"},
      {"", "", ""},
  };
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  // Gives frames still queued up to a second to leave when the socket closes at the end of the
  // test.
  push.set(zmq::sockopt::linger, 1000);
  push.connect(hub_.push_uri());
  const auto push_frames = [&push](const std::vector<std::string>& frames) { test_support::send_frames(push, frames); };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    push_frames(bad[i]);
    push_frames({"raw/good/" + std::to_string(i), "p", good});
  }
  push_frames({"raw/\xff", "p", good});  // a topic that is not UTF-8 arrives empty
  // A topic frame alone makes a message, as "raw/end" in the expected list shows; it marks the end
  // of the pushed messages.
  push_frames({"raw/end"});

  std::vector<std::string> topics;
  while (topics.empty() || topics.back() != "raw/end") topics.push_back(receive(*client).topic);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < bad.size(); ++i) expected.push_back("raw/good/" + std::to_string(i));
  expected.insert(expected.end(), {"", "raw/end"});
  EXPECT_EQ(topics, expected);

  const auto lines = capture.texts(kTarget);
  // Exactly one record per bad message: the non-UTF-8 topic is accepted and adds no skip record.
  const auto skipped = std::ranges::count_if(
      lines, [](const std::string& line) { return line.starts_with("Error receiving ombu message: "); });
  EXPECT_EQ(skipped, static_cast<long>(bad.size()));
  EXPECT_TRUE(capture.has(Level::Debug, kTarget,
                          "Error receiving ombu message: JSON Error: \"status\" is not one of \"ok\", \"error\", "
                          "\"continue\""));
  EXPECT_TRUE(
      capture.has(Level::Debug, kTarget, "Error receiving ombu message: Unexpected frames after the attributes frame"));
  EXPECT_TRUE(
      capture.has(Level::Debug, kTarget, "Error receiving ombu message: JSON Error: \"timestamp\" is out of range"));
}

TEST_P(OmbuBus, EachMessageReachesEitherTheConsumingReceiverOrReceiveNeverBoth) {
  // Two consumers race on one client; the shared `taken` counter stops both loops once 400
  // messages have been taken between them, and the 100 ms timeouts let each loop see that count
  // even when its own side gets nothing.
  constexpr int kMessages = 400;
  auto client = subscriber({"c/#"});
  auto consuming = runtime_.run(client->start_consuming());
  ASSERT_TRUE(consuming);
  std::atomic<int> taken = 0;
  auto by_receiver = [&taken](corvane::ConsumingReceiver receiver) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> topics;
    while (taken < kMessages) {
      // An empty outer optional means the 100 ms passed; an empty inner one means the receive
      // failed; the loop skips both and checks `taken` again.
      auto item = co_await client_test::within(receiver.async_receive(asio::use_awaitable), 100ms);
      if (!item || !*item) continue;
      topics.push_back(std::get<corvane::Message>(**item).topic);
      ++taken;
    }
    co_return topics;
  };
  auto by_receive = [&taken](corvane::Client& from) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> topics;
    while (taken < kMessages) {
      auto next = co_await client_test::receive_within(from, 100ms);
      if (!next) continue;
      topics.push_back((*next)->topic);
      ++taken;
    }
    co_return topics;
  };
  // Both consumers run on the runtime's threads while this thread publishes, so they compete for
  // the same messages.
  auto first = asio::co_spawn(runtime_.executor(), by_receiver(*consuming), asio::use_future);
  auto second = asio::co_spawn(runtime_.executor(), by_receive(*client), asio::use_future);
  for (int i = 0; i < kMessages; ++i) publish(text_message("c/" + std::to_string(i), ""));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);

  std::set<std::string> all;
  std::size_t total = 0;
  for (auto* topics : {&first, &second}) {
    const auto got = topics->get();
    total += got.size();
    all.insert(got.begin(), got.end());
  }
  // A total of 400 shows nothing was lost, and 400 distinct topics show no message reached both
  // consumers.
  EXPECT_EQ(total, std::size_t{kMessages});
  EXPECT_EQ(all.size(), std::size_t{kMessages});
}

TEST_P(OmbuBus, TracesEveryMessageAndLocalCommand) {
  logging::Capture capture("corvane=trace");
  auto client = subscriber({"log/#"});
  publish(text_message("log/1", "hi"));
  EXPECT_EQ(receive(*client).topic, "log/1");
  const auto lines = capture.texts(kTarget);
  const auto has_line_starting = [&lines](std::string_view start) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(has_line_starting(
      "ombu message: Message { topic: \"log/1\", payload: \"hi\", attr: Attributes { timestamp: Timestamp("));
  // The subscribe for "log/#" travels as a local command whose payload is "log/", the filter
  // without its trailing hash.
  EXPECT_TRUE(has_line_starting("Received local cmd: Message { topic: \"requests/subscribe\", payload: \"log/\""));
}

// Each OmbuBus test runs over ipc and over tcp, and the instances are named after the transport.
INSTANTIATE_TEST_SUITE_P(Transports, OmbuBus, testing::Values(HubTransport::Ipc, HubTransport::Tcp),
                         [](const auto& param) { return test_support::transport_name(param.param); });

TEST(OmbuBusEnvironment, NewClientFindsTheHubThroughTheEnvironment) {
  for (auto transport : {HubTransport::Ipc, HubTransport::Tcp}) {
    Hub hub(transport);
    Runtime runtime;
    std::map<std::string, std::optional<std::string>> env;
    // Every hub variable is first cleared and then set from this hub, so no value already in the
    // environment can lead `create()` to another hub.
    for (const auto& name : Hub::variables()) env[name] = std::nullopt;
    for (const auto& [name, value] : hub.env()) env[name] = value;
    test_support::ScopedEnv scoped(env);
    auto created = corvane::ombu::OmbuClient::create();
    ASSERT_TRUE(created);
    auto& client = **created;
    EXPECT_TRUE(runtime.run(client.subscribe("sync/#")));
    // The same client publishes and receives, which proves `create()` reached both of this hub's
    // endpoints.
    runtime.run(ombu_bus::sync(client, client));
  }
}

}  // namespace

namespace {

// Waits (bounded) until the capture holds a record of `level` whose text starts with `start`.
bool wait_for_record(const logging::Capture& capture, Level level, std::string_view start) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Records come in from the client's threads, so the whole capture is scanned again every 20 ms
  // for up to 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& record : capture.records()) {
      if (record.level == level && record.target == kTarget && record.text.starts_with(start)) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A local bus that nobody serves must not stop the service's other buses: the client
// warns, keeps what ZeroMQ keeps for a hub to come, drops the rest without failing a
// publish, and says so when a hub serves again, whose subscribers then get what follows.
TEST(OmbuBusWithoutHub, WarnsDropsWhatFindsNoRoomAndRecoversWhenAHubComes) {
  for (auto transport : {HubTransport::Ipc, HubTransport::Tcp}) {
    logging::Capture capture("corvane=info");
    Hub hub(transport);
    // The hub is stopped before the client exists, so the first thing the client can report is
    // that no hub serves.
    ASSERT_EQ(hub.stop(), 0);
    Runtime runtime;
    auto client = client_of(hub);
    EXPECT_TRUE(wait_for_record(capture, Level::Warn, "No hub serves the local bus at " + hub.push_uri()))
        << test_support::transport_name(transport);
    // Every publish must succeed although nothing takes the messages; enough are sent to fill what
    // the socket keeps, which brings the second warning below.
    for (int i = 0; i < 1100; ++i) {
      const auto sent = runtime.run(client->publish(text_message("events/n", std::to_string(i))));
      ASSERT_TRUE(sent) << i << ": " << sent.error().text();
    }
    EXPECT_TRUE(wait_for_record(capture, Level::Warn, "No hub takes messages at " + hub.push_uri()));

    hub.start();
    auto listener = client_of(hub);
    EXPECT_TRUE(runtime.run(listener->subscribe("sync/#")));
    // The old client publishes the probes here, so their arrival shows it reconnected to the
    // restarted hub.
    runtime.run(ombu_bus::sync(*client, *listener));
    EXPECT_TRUE(wait_for_record(capture, Level::Info, "A hub serves the local bus at " + hub.push_uri() + " again ("));
  }
}

// Bursts that outrun the hub leave in the order they were handed over: the first
// messages go out from the publishing thread, and once one has to wait for room the
// rest queue behind it on the publisher thread, even where room comes back meanwhile.
// A send that found no room in time fails (a hub is connected); the others all arrive.
// The hub is a raw PULL socket here that reads more slowly than the client sends.
TEST(OmbuBusSlowHub, BurstsThatOutrunTheHubArriveInOrderAndOnlyFailuresAreMissing) {
  test_support::TempDir dir;
  const auto pull_uri = "ipc://" + (dir.path() / "pull.sock").string();
  zmq::context_t context;
  zmq::socket_t hub(context, zmq::socket_type::pull);
  // A receive queue of one message at the hub side keeps it from soaking up the client's bursts;
  // the 5 s timeout covers only the first connection check.
  hub.set(zmq::sockopt::rcvhwm, 1);
  hub.set(zmq::sockopt::rcvtimeo, 5000);
  hub.bind(pull_uri);
  auto client = corvane::ombu::OmbuClient::from_uris(pull_uri, "ipc://" + (dir.path() / "sub.sock").string());
  ASSERT_TRUE(client) << client.error().text();
  Runtime runtime;
  ASSERT_TRUE(runtime.run((*client)->publish(text_message("sync/probe", "-1 connected"))));
  // Three frames (topic, payload, attributes) show the client reached the PULL socket before any
  // burst starts.
  ASSERT_EQ(test_support::receive_frames(hub).size(), 3u) << "the client never reached the hub";

  // The hub reads one message at a time, with a pause after each, until told to stop
  // (its socket is this thread's from now on).
  std::mutex mutex;
  std::vector<int> arrived;
  std::atomic<bool> stop{false};
  // The 100 ms timeout lets the reader thread check `stop` regularly instead of blocking forever.
  hub.set(zmq::sockopt::rcvtimeo, 100);
  std::thread reader([&] {
    while (!stop) {
      auto frames = test_support::receive_frames(hub);
      if (frames.size() < 2) continue;
      {
        std::lock_guard lock(mutex);
        // The payload starts with the index, so `stoi` on "42 xxx…" gives 42; the padding after
        // the space is ignored.
        arrived.push_back(std::stoi(frames[1]));
      }
      // This pause after each message keeps the hub slower than the client sends.
      std::this_thread::sleep_for(20us);
    }
  });

  // Handed over in order on one strand: each publish hands its message over before it
  // first suspends.
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows ZeroMQ's threads so much that most waiting sends time out:
  // one burst, just past what the socket holds.
  constexpr int kBursts = 1;
  constexpr int kBurst = 1300;
#else
  constexpr int kBursts = 3;
  // Indexes run on across bursts: with 2000 per burst, burst 1 sends 2000 to 3999.
  constexpr int kBurst = 2000;
#endif
  // 2000 bytes of padding per message make the bursts fill the socket's buffers quickly.
  const std::string padding(2000, 'x');
  // Spawned in index order on one strand, each publish hands its message over before it first
  // suspends, so hand-over order equals index order.
  auto strand = asio::make_strand(runtime.executor());
  std::set<int> failed;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<std::future<corvane::Result<void>>> outcomes;
    for (int i = burst * kBurst; i < (burst + 1) * kBurst; ++i) {
      outcomes.push_back(asio::co_spawn(
          strand, (*client)->publish(text_message("events/n", std::to_string(i) + " " + padding)), asio::use_future));
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "a publish did not complete";
        break;
      }
      // Failures are recorded by their overall index, so the last check can tell whether a failed
      // message arrived anyway.
      if (!outcomes[i].get()) failed.insert(burst * kBurst + static_cast<int>(i));
    }
  }
  const auto sent = static_cast<std::size_t>(kBursts * kBurst) - failed.size();
  // Until every message sent has arrived, or none has for five seconds.
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return arrived.size();
  };
  // Stops once every successful message has arrived, or after 100 checks of 50 ms (5 s) with no
  // new arrival.
  for (auto [seen, quiet] = std::pair{count(), 0}; seen < sent && quiet < 100; std::this_thread::sleep_for(50ms)) {
    const auto now = count();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  stop = true;
  reader.join();

  // A sorted list means no message overtook another, and on a sorted list any equal neighbours
  // would mean a duplicate; together with the size and the failed-index check, exactly the
  // successful sends arrived.
  EXPECT_TRUE(std::ranges::is_sorted(arrived)) << "messages overtook one another";
  EXPECT_EQ(std::ranges::adjacent_find(arrived), arrived.end()) << "a message arrived twice";
  EXPECT_EQ(arrived.size(), sent) << failed.size() << " failed";
  for (int index : arrived) EXPECT_FALSE(failed.contains(index)) << index << " failed, yet arrived";
}

}  // namespace

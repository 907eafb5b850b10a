// The ombu client without a hub: its flags, ids, local commands, log lines and the
// attribute conversions. Messages through a real hub are in bus/ombu_client_test.cpp.
#include "corvane/ombu/client.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <csignal>
#include <ombud/wire.hpp>
#include <thread>

#include "client_runtime.hpp"
#include "common/log.hpp"
#include "ombu/convert.hpp"
#include "ombu/threads.hpp"
#include "test_support/env.hpp"
#include "test_support/frames.hpp"
#include "test_support/process.hpp"

namespace {

using client_test::Runtime;
using corvane::Attributes;
using corvane::Error;
using corvane::Message;
using corvane::Status;
using corvane::ombu::OmbuClient;
using logging::Level;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "corvane::ombu::client";

// A client whose hub is not there: ZeroMQ keeps trying to connect in the background.
std::unique_ptr<OmbuClient> lonely_client(const test_support::TempDir& dir) {
  auto client = OmbuClient::from_uris("ipc://" + dir.path().string() + "/pull.sock",
                                      "ipc://" + dir.path().string() + "/pub.sock");
  EXPECT_TRUE(client) << client.error().text();
  return std::move(*client);
}

// Log lines written by the client's threads appear a moment after the call that caused them.
bool eventually_logged(const logging::Capture& capture, Level level, std::string_view text) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (capture.has(level, kTarget, text)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST(OmbuClient, ProtocolNotationAndConnectedFlag) {
  Runtime runtime;
  test_support::TempDir dir;
  auto client = lonely_client(dir);
  EXPECT_EQ(client->protocol(), "ombu");
  EXPECT_EQ(client->fixup_topic("a.b.c"), "a/b/c");
  EXPECT_EQ(client->fixup_filter("a.*.c"), "a/+/c");
  EXPECT_EQ(corvane::ombu::to_ombu_filter("site.*.events.#"), "site/+/events/#");
  EXPECT_FALSE(runtime.run(client->is_connected()));
  EXPECT_TRUE(runtime.run(client->connect()));
  EXPECT_TRUE(runtime.run(client->is_connected()));
  EXPECT_EQ(client->protocol(), "ombu");
  EXPECT_TRUE(runtime.run(client->reconnect()));
  EXPECT_TRUE(runtime.run(client->is_connected()));
  EXPECT_TRUE(runtime.run(client->disconnect()));
  EXPECT_FALSE(runtime.run(client->is_connected()));
  EXPECT_EQ(client->try_receive(), corvane::Result<std::optional<Message>>(std::nullopt));
}

// Ids come from a process-wide counter, so this runs in a fresh process of its own
// (a "threadsafe" death test re-executes the test binary).
TEST(OmbuClientDeathTest, FirstClientsOfAProcessHaveIdsZeroAndOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool as_expected = false;
        {  // the clients (and their threads) end before the process does
          test_support::TempDir dir;
          auto first = lonely_client(dir);
          auto second = lonely_client(dir);
          as_expected = first->id() == 0 && first->command_endpoint() == "inproc://corvane/client/0" &&
                        second->id() == 1 && second->command_endpoint() == "inproc://corvane/client/1";
        }
        std::exit(as_expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OmbuClient, LogsItsEndpointsAndStartsItsSubscriberThread) {
  logging::Capture capture("corvane=debug");
  test_support::TempDir dir;
  test_support::ScopedEnv env({{"OMBUD_IPC_PATH", dir.path().string()}, {"OMBUD_USE_TCP", std::nullopt}});
  auto client = OmbuClient::create();
  ASSERT_TRUE(client);
  EXPECT_TRUE(capture.has(Level::Debug, kTarget, "OMBU push URI: ipc://" + dir.path().string() + "/ombud-pull.sock"));
  EXPECT_TRUE(capture.has(Level::Debug, kTarget, "OMBU sub  URI: ipc://" + dir.path().string() + "/ombud-pub.sock"));
  EXPECT_TRUE(eventually_logged(capture, Level::Debug,
                                "Starting ombu subscriber thread for client " + std::to_string((*client)->id())));
}

TEST(OmbuClient, SubscribeStripsOneTrailingHashAndUsesTheRestAsPrefix) {
  logging::Capture capture("corvane=debug");
  Runtime runtime;
  test_support::TempDir dir;
  auto client = lonely_client(dir);
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/#", "a/b/"}, {"#", ""}, {"a/+/c", "a/+/c"}, {"a/b/##", "a/b/#"}};
  for (const auto& [filter, prefix] : cases) {
    EXPECT_TRUE(runtime.run(client->subscribe(filter)));
    // send_local returns once the command was answered; the change follows at once.
    EXPECT_TRUE(eventually_logged(capture, Level::Debug, "ombu subscribing to '" + prefix + "'")) << filter;
  }
  EXPECT_TRUE(runtime.run(client->unsubscribe("a/b/#")));
  EXPECT_TRUE(eventually_logged(capture, Level::Debug, "ombu unsubscribing to 'a/b/'"));
}

TEST(OmbuClient, UnknownLocalCommandIsAnsweredThenLogged) {
  logging::Capture capture("corvane=trace");
  test_support::TempDir dir;
  auto client = lonely_client(dir);
  EXPECT_TRUE(client->send_local("bogus", "arg"));
  EXPECT_TRUE(eventually_logged(capture, Level::Error, "Unknown local command: requests/bogus"));
  const auto commands = capture.texts(kTarget);
  EXPECT_TRUE(std::ranges::any_of(commands, [](const std::string& text) {
    return text.starts_with("Received local cmd: Message { topic: \"requests/bogus\", payload: \"arg\"");
  }));
}

// Sends SIGUSR2 to one thread again and again while alive. The handler does nothing and
// is installed without SA_RESTART, so each signal interrupts whatever system call the
// thread is blocked in, as a real signal for the process would.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    sigaction(SIGUSR2, &quiet, &previous_);
    sender_ = std::thread([this, target] {
      while (!stop_.load()) {
        pthread_kill(target, SIGUSR2);
        sent_.fetch_add(1);
        std::this_thread::sleep_for(20us);
      }
    });
  }
  ~SignalStorm() {
    stop_.store(true);
    sender_.join();
    sigaction(SIGUSR2, &previous_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  [[nodiscard]] long sent() const { return sent_.load(); }

 private:
  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread sender_;
};

TEST(OmbuClient, LocalCommandsGoThroughSignalsThatInterruptTheirWait) {
  test_support::TempDir dir;
  auto client = lonely_client(dir);
  Runtime runtime;
  int failures = 0;
  std::string first_failure;
  {
    SignalStorm storm(pthread_self());
    for (int i = 0; i < 3000; ++i) {
      auto done = i % 2 == 0 ? client->send_local("subscribe", "storm/") : client->send_local("unsubscribe", "storm/");
      if (!done && failures++ == 0) first_failure = done.error().text();
    }
    EXPECT_GT(storm.sent(), 0);
  }
  EXPECT_EQ(failures, 0) << "first: " << first_failure;
  EXPECT_TRUE(runtime.run(client->subscribe("after/#")));
}

// What a subscriber thread of these tests watches of its hub: a PAIR socket that never
// hears of the hub, and a link that counts as connected, so no outage is reported.
std::pair<zmq::socket_t, std::unique_ptr<corvane::ombu::HubLink>> connected_hub(zmq::context_t& context) {
  auto link = std::make_unique<corvane::ombu::HubLink>("inproc://no-hub");
  link->connected = true;
  zmq::socket_t events(context, zmq::socket_type::pair);
  events.set(zmq::sockopt::linger, 0);
  return {std::move(events), std::move(link)};
}

// The subscriber thread fed through a PULL socket, where a PUSH waits instead of
// dropping, so every message sent reaches the inbound queue and its backlog is exact.
TEST(OmbuSubscriberBacklog, WarnsOnceEachTimeTheBacklogPassesTheMark) {
  logging::Capture capture("corvane=warn");
  zmq::context_t context;
  zmq::socket_t pull(context, zmq::socket_type::pull);
  pull.bind("inproc://backlog");
  zmq::socket_t rep(context, zmq::socket_type::rep);
  rep.bind("inproc://backlog-commands");
  zmq::socket_t push(context, zmq::socket_type::push);
  push.connect("inproc://backlog");
  auto [sender, inbound] = corvane::make_queue<corvane::InboundItem>();
  std::atomic<bool> running{true};
  auto [hub_events, hub] = connected_hub(context);
  std::thread thread(corvane::ombu::run_subscriber, std::move(pull), std::move(rep), std::move(hub_events),
                     std::move(sender), 4, std::ref(*hub), std::ref(running));

  constexpr auto kMark = corvane::ombu::kInboundBacklogWarning;
  const std::string warning =
      "Inbound backlog of ombu client 4 passed 10000 messages: 10001 waiting for the application";
  const auto warnings = [&capture] { return capture.texts(kTarget).size(); };
  // The warnings once `count` are written: the subscriber thread writes one just after
  // it has queued the message that crosses the mark, so a crossing seen in the backlog
  // may not be logged yet.
  const auto warnings_once = [&](std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         warnings() < count && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    return capture.texts(kTarget);
  };
  // Sends until `count` messages wait in the inbound queue (the test takes none meanwhile).
  const auto fill_to = [&](std::size_t count) {
    for (std::size_t queued = inbound.backlog(); queued < count; ++queued) {
      // Two small frames: ZeroMQ carries them inside its own message objects, so no
      // buffer of this thread's is read by the subscriber thread.
      test_support::send_frames(push, {"flood", ""});
    }
    for (auto deadline = std::chrono::steady_clock::now() + 30s; inbound.backlog() < count;) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  const auto drain_to = [&](std::size_t count) {
    while (inbound.backlog() > count) (void)inbound.try_receive();
  };

  ASSERT_TRUE(fill_to(kMark));
  EXPECT_EQ(warnings(), 0u) << "at the mark, not past it";
  ASSERT_TRUE(fill_to(kMark + 1));
  EXPECT_EQ(warnings_once(1), std::vector<std::string>{warning});
  ASSERT_TRUE(fill_to(kMark + 50));
  EXPECT_EQ(warnings(), 1u) << "once per crossing";

  drain_to(kMark);  // back at the mark: the next message crosses it again
  ASSERT_TRUE(fill_to(kMark + 1));
  EXPECT_EQ(warnings_once(2).size(), 2u);
  drain_to(10);
  ASSERT_TRUE(fill_to(kMark + 20));
  EXPECT_EQ(warnings_once(3), (std::vector<std::string>{warning, warning, warning}));
  EXPECT_TRUE(capture.has(Level::Warn, kTarget, warning));

  EXPECT_TRUE(corvane::ombu::exchange_local(context, "inproc://backlog-commands", "quit", "", &running));
  thread.join();
}

struct FirstFailure {
  int sent = 0;  // messages accepted before it
  corvane::Result<void> outcome;
};

asio::awaitable<FirstFailure> publish_until_failure(corvane::Client& client, int limit) {
  FirstFailure result;
  const corvane::Bytes payload(3, 0x2a);  // GCC 12 cannot copy a braced list inside a coroutine
  for (; result.sent < limit; ++result.sent) {
    Message message("a/b", payload);
    result.outcome = co_await client.publish(std::move(message));
    if (!result.outcome) break;
  }
  co_return result;
}

// Without a hub, ZeroMQ keeps messages up to its high-water mark (1000) for one to
// come; the rest are dropped at once, once warned, and no publish fails.
TEST(OmbuClient, PublishWithoutAHubKeepsAThousandThenDropsWithoutFailing) {
  logging::Capture capture("corvane=warn");
  Runtime runtime;
  test_support::TempDir dir;
  auto client = lonely_client(dir);
  const auto [sent, outcome] = runtime.run(publish_until_failure(*client, 1500));
  EXPECT_EQ(sent, 1500);
  EXPECT_TRUE(outcome) << outcome.error().text();
  const auto warnings = capture.texts(kTarget);
  EXPECT_EQ(std::ranges::count_if(warnings, [](const auto& text) { return text.starts_with("No hub takes messages"); }),
            1);
}

TEST(OmbuClient, DroppingAClientListJoinsEveryThread) {
  Runtime runtime;
  test_support::TempDir dir;
  // Asio starts its own helper threads on first use; count from after that.
  (void)runtime.run(lonely_client(dir)->is_connected());
  const auto before = thread_count();
  {
    corvane::ClientList clients;
    for (int i = 0; i < 3; ++i) clients.push_back(lonely_client(dir));
    EXPECT_EQ(thread_count(), before + 3 * 2 + 3 * 2) << "two client threads and ZeroMQ's two threads each";
    auto receiver = runtime.run(clients[0]->start_consuming());
    ASSERT_TRUE(receiver);
    clients.clear();
    // The inbound stream ended with the client: a receiver still held says so.
    EXPECT_EQ(receiver->try_receive(), std::unexpected(corvane::QueueClosed{}));
  }
  EXPECT_EQ(thread_count(), before);
}

// The subscriber thread on sockets of our own: peers of the command endpoint can send
// anything, and every command must be answered so that the next one is served.
class SubscriberThread : public testing::Test {
 protected:
  SubscriberThread() {
    rep_.bind("inproc://commands");
    auto [sender, receiver] = corvane::make_queue<corvane::InboundItem>();
    inbound_.emplace(receiver);
    auto [hub_events, hub] = connected_hub(context_);
    hub_ = std::move(hub);
    thread_ = std::thread(corvane::ombu::run_subscriber, std::move(sub_), std::move(rep_), std::move(hub_events),
                          std::move(sender), 7, std::ref(*hub_), std::ref(running_));
  }
  ~SubscriberThread() override {
    if (thread_.joinable()) {
      EXPECT_TRUE(corvane::ombu::exchange_local(context_, "inproc://commands", "quit", "", &running_));
      thread_.join();
    }
  }

  // Sends raw frames as one request and returns the answer's frames.
  std::vector<std::string> request(const std::vector<std::string>& frames) {
    zmq::socket_t req(context_, zmq::socket_type::req);
    req.connect("inproc://commands");
    test_support::send_frames(req, frames);
    return test_support::receive_frames(req);
  }

  logging::Capture capture_{"corvane=debug"};
  zmq::context_t context_;
  zmq::socket_t sub_{context_, zmq::socket_type::sub};
  zmq::socket_t rep_{context_, zmq::socket_type::rep};
  std::optional<corvane::ConsumingReceiver> inbound_;
  std::atomic<bool> running_{true};
  std::unique_ptr<corvane::ombu::HubLink> hub_;
  std::thread thread_;
};

TEST_F(SubscriberThread, AnswersEveryCommandWithAnEmptyReplyAndLogsUnknownOnes) {
  const auto answer = request({"noslash", ""});
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], "replies");
  EXPECT_EQ(answer[1], "");
  EXPECT_TRUE(answer[2].starts_with("{\"timestamp\":")) << answer[2];
  EXPECT_TRUE(answer[2].ends_with(",\"content-type\":\"application/json\"}")) << answer[2];
  EXPECT_TRUE(eventually_logged(capture_, Level::Error, "Unknown local command: noslash"));

  // A request that does not read is answered too, so the endpoint keeps serving.
  EXPECT_EQ(request({"requests/subscribe", "x", "not json"})[0], "replies");
  EXPECT_EQ(request({"requests/subscribe", "x/"})[0], "replies");
  EXPECT_TRUE(eventually_logged(capture_, Level::Debug, "ombu subscribing to 'x/'"));
}

TEST_F(SubscriberThread, QuitEndsTheThreadAndTheInboundStream) {
  EXPECT_EQ(request({"requests/quit"})[0], "replies");
  thread_.join();
  EXPECT_FALSE(running_.load());
  EXPECT_EQ(inbound_->try_receive(), std::unexpected(corvane::QueueClosed{}));
}

Attributes stamped(std::uint64_t secs, std::uint32_t nanos) {
  Attributes attributes;
  attributes.timestamp = corvane::Timestamp{{secs, nanos}};
  return attributes;
}

TEST(OmbuConversion, OutgoingCodeBecomesTheStatusAndNeverTravels) {
  struct Case {
    std::optional<std::int32_t> code;
    std::optional<Status> status;
    std::optional<ombud::Status> sent;
  };
  const Case cases[] = {
      {-3, std::nullopt, ombud::Status::Error},   {0, Status::Error, ombud::Status::Ok},
      {5, std::nullopt, ombud::Status::Continue}, {std::nullopt, Status::Error, ombud::Status::Error},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto attributes = stamped(1, 0);
    attributes.code = c.code;
    attributes.status = c.status;
    const auto out = corvane::ombu::to_ombud(Message("t", {}, attributes));
    EXPECT_EQ(out.attr.status, c.sent);
    EXPECT_FALSE(out.attr.code);
  }
}

TEST(OmbuConversion, OutgoingAttributesKeepWholeMicrosecondsAndEverythingElse) {
  auto attributes = stamped(1700000000, 123'456'789);
  attributes.content_type = "text/plain";
  attributes.content_encoding = "gzip";
  attributes.reply_to = "replies/x";
  attributes.correlation_id = "42";
  attributes.expiration = corvane::Duration{30, 500'000'000};
  attributes.user = {{"k", "v"}};
  const auto out = corvane::ombu::to_ombud(Message("a/b", {1, 2}, attributes));
  EXPECT_EQ(out.topic, "a/b");
  EXPECT_EQ(out.payload, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(ombud::to_json(out.attr),
            R"({"timestamp":1700000000.123456,"content-type":"text/plain","content-encoding":"gzip",)"
            R"("reply-to":"replies/x","correlation-id":"42","expiration":30.5,"user":{"k":"v"}})");
}

// Correlation data that came over MQTT 5 may be any bytes; the bus's attributes are
// JSON text, where malformed UTF-8 reads as U+FFFD.
TEST(OmbuConversion, BinaryCorrelationDataBecomesText) {
  auto attributes = stamped(1, 0);
  attributes.correlation_id = std::string("a\xff\0b", 4);
  const auto out = corvane::ombu::to_ombud(Message("t", {}, attributes));
  EXPECT_EQ(out.attr.correlation_id, std::string("a\xef\xbf\xbd\0b", 6));
  EXPECT_TRUE(ombud::to_json(out.attr));
}

TEST(OmbuConversion, IncomingStatusFoldsIntoTheCode) {
  struct Case {
    std::optional<ombud::Status> status;
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> code_after;
    std::optional<Status> status_after;
  };
  const Case cases[] = {
      {ombud::Status::Error, std::nullopt, -1, std::nullopt},
      {ombud::Status::Ok, std::nullopt, 0, std::nullopt},
      {ombud::Status::Continue, std::nullopt, 1, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {ombud::Status::Ok, 7, 7, Status::Ok},
      {std::nullopt, -5, -5, std::nullopt},
  };
  for (const auto& c : cases) {
    ombud::Attributes attributes;
    attributes.status = c.status;
    attributes.code = c.code;
    const auto in = corvane::ombu::from_ombud(ombud::Message("t", std::string_view(), attributes));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->attr.code, c.code_after);
    EXPECT_EQ(in->attr.status, c.status_after);
  }
}

TEST(OmbuConversion, IncomingAttributesConvertEveryField) {
  ombud::Attributes attributes;
  attributes.timestamp = 5.1234567;
  attributes.content_type = "application/msgpack";
  attributes.reply_to = "r";
  attributes.correlation_id = "c";
  attributes.content_encoding = "zlib";
  attributes.expiration_seconds = 1.25;
  attributes.user = {{"x-mqtt-retain", "true"}};
  const auto in = corvane::ombu::from_ombud(ombud::Message("a/b", std::string_view("p"), attributes));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->topic, "a/b");
  EXPECT_EQ(in->payload, (corvane::Bytes{'p'}));
  EXPECT_EQ(in->attr.timestamp, (corvane::Timestamp{{5, 123'456'000}}));
  EXPECT_EQ(in->attr.content_type, "application/msgpack");
  EXPECT_EQ(in->attr.reply_to, "r");
  EXPECT_EQ(in->attr.correlation_id, "c");
  EXPECT_EQ(in->attr.content_encoding, "zlib");
  EXPECT_EQ(in->attr.expiration, (corvane::Duration{1, 250'000'000}));
  EXPECT_TRUE(in->attr.is_mqtt_retain());
}

TEST(OmbuConversion, IncomingTimestampOutsideTheRangeIsRejected) {
  for (double seconds : {-1.0, 1e30}) {
    ombud::Attributes attributes;
    attributes.timestamp = seconds;
    const auto in = corvane::ombu::from_ombud(ombud::Message("t", std::string_view(), attributes));
    ASSERT_FALSE(in) << seconds;
    EXPECT_EQ(in.error().text(), "JSON Error: \"timestamp\" is out of range");
  }
}

}  // namespace

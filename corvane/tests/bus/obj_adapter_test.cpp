// The object adapter over ombu clients through the real stand-in hub: requests in every
// topic form, replies with their codes, the requests it drops and the lines it logs for
// them, service events, publish commands, and a stress run with many peers and many
// publishing threads at once.
#include "rpc_bus.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <zmq.hpp>

#include "common/log.hpp"
#include "test_support/frames.hpp"

namespace {

using client_test::Runtime;
using corvane::Bytes;
using corvane::ErrorKind;
using corvane::Message;
using corvane::ObjAdapter;
using corvane::Result;
using logging::Level;
using rpc_bus::bytes;
using rpc_bus::Peer;
using rpc_bus::RunningAdapter;
using rpc_bus::text_of;
using test_support::Hub;
using namespace std::chrono_literals;

// "echo" answers the payload, "fail" fails, "quiet" wants no reply.
class TestSkel final : public corvane::Skel {
 public:
  static constexpr std::string_view kLogTarget = "test::skel";
  explicit TestSkel(corvane::SemVer version) : version_(std::move(version)) {}
  corvane::SemVer api_version() const override { return version_; }
  Result<Bytes> invoke(std::string_view function, const Message& request) override {
    static const corvane::FunctionTable<TestSkel> table(kLogTarget,
                                                        {{"echo", &echo}, {"fail", &fail}, {"quiet", &quiet}});
    return table.invoke(*this, function, request);
  }

 private:
  static Result<Bytes> echo(TestSkel&, std::span<const std::uint8_t> payload, std::string_view) {
    return Bytes(payload.begin(), payload.end());
  }
  static Result<Bytes> fail(TestSkel&, std::span<const std::uint8_t>, std::string_view) {
    return std::unexpected(corvane::Error::general("it failed"));
  }
  static Result<Bytes> quiet(TestSkel&, std::span<const std::uint8_t>, std::string_view) {
    return std::unexpected(corvane::Error::no_reply());
  }
  corvane::SemVer version_;
};

corvane::OwnedSkel skel(std::uint64_t major) {
  return std::make_unique<TestSkel>(corvane::SemVer{major, 1, 0, {}, {}});
}

class AdapterBus : public testing::Test {
 protected:
  // An adapter "plugvigil" in namespace "vigil" on `clients` ombu clients of the hub.
  ObjAdapter make_adapter(std::size_t clients = 1) {
    corvane::ClientList list;
    for (std::size_t i = 0; i < clients; ++i) list.push_back(ombu_bus::client_of(hub_));
    return ObjAdapter::new_multi_namespace("plugvigil", "vigil", "0.3.2", std::move(list));
  }

  Hub hub_;
  Runtime runtime_{4};
};

TEST_F(AdapterBus, ServesEveryVersionAndIdOnOneSubscription) {
  auto adapter = make_adapter();
  adapter.register_singleton("vigil", skel(0));
  adapter.register_singleton("svc", skel(1));
  EXPECT_EQ(adapter.subscription_filters(), std::set<std::string>{"requests/vigil/#"});
  RunningAdapter running(runtime_, adapter);
  Peer peer(hub_, runtime_, "p");
  peer.wait_until_served("requests/vigil/echo");

  for (std::string topic : {"requests/vigil/echo", "requests/vigil/v1/svc/echo", "requests/vigil/v1/svc/echo/42",
                            "requests/vigil/echo/42"}) {
    const auto reply = peer.call(topic, R"({"x":1})");
    ASSERT_TRUE(reply) << topic;
    EXPECT_EQ(text_of(*reply), R"({"x":1})");
    EXPECT_EQ(reply->attr.code, 0);
    EXPECT_EQ(reply->topic, "replies/p");
    EXPECT_EQ(reply->attr.content_type, "application/json");
  }
  const auto failed = peer.call("requests/vigil/v1/svc/fail", "", "application/msgpack");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->attr.code, -1);
  EXPECT_EQ(failed->payload, bytes("\xa9it failed"));
  EXPECT_EQ(failed->attr.content_type, "application/msgpack");
  const auto unknown = peer.call("requests/vigil/v1/svc/Echo");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->attr.code, -1);
  EXPECT_EQ(text_of(*unknown), R"("Unknown Function: Echo")");
  EXPECT_TRUE(running.stop());
}

// Builds a request to the echo function of the version-1 object; each case then spoils it.
struct BadRequest {
  std::string name;
  std::function<void(corvane::Message&)> spoil;
  Level level;
  std::string line;  // the start of the line logged for it
};

Bytes zeros_gzip(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const Bytes chunk(std::size_t{1} << 20);
  Bytes out;
  Bytes buffer(std::size_t{1} << 16);
  for (std::size_t left = size; left > 0;) {
    const std::size_t take = std::min(left, chunk.size());
    left -= take;
    stream.next_in = const_cast<Bytef*>(chunk.data());
    stream.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.insert(out.end(), buffer.data(), stream.next_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

TEST_F(AdapterBus, BadRequestsAreDroppedWithTheirLineAndTheNextIsServed) {
  auto adapter = make_adapter();
  adapter.register_singleton("svc", skel(1));
  adapter.add_extra_filter("requests/#");  // so that malformed topics reach the adapter at all
  RunningAdapter running(runtime_, adapter);
  Peer peer(hub_, runtime_, "p");
  peer.wait_until_served("requests/vigil/v1/svc/echo");

  const auto topic = [](std::string text) { return [text](corvane::Message& m) { m.topic = text; }; };
  const auto reply_to = [](std::string text) { return [text](corvane::Message& m) { m.attr.reply_to = text; }; };
  const BadRequest cases[] = {
      {"unknown version", topic("requests/vigil/v7/svc/echo"), Level::Debug, "No matching call to 'vigil/v7/svc'"},
      {"unknown object", topic("requests/nothing/echo"), Level::Debug, "No matching call to 'nothing'"},
      {"two segments", topic("requests/vigil"), Level::Warn, "Error getting Resource ID: Bad RPC request"},
      {"seven segments", topic("requests/vigil/v1/svc/echo/1/2"), Level::Warn,
       "Error getting Resource ID: Bad RPC request"},
      {"version v", topic("requests/vigil/v/svc/echo"), Level::Warn, "Error getting Resource ID: v"},
      {"version v-1", topic("requests/vigil/v-1/svc/echo"), Level::Warn, "Error getting Resource ID: v-1"},
      {"version vx", topic("requests/vigil/vx/svc/echo"), Level::Warn, "Error getting Resource ID: vx"},
      {"huge version", topic("requests/vigil/v99999999999999999999/svc/echo"), Level::Warn,
       "Error getting Resource ID: v99999999999999999999"},
      {"semantic version", topic("requests/vigil/1.x/svc/echo"), Level::Warn,
       "Error getting Resource ID: invalid semantic version '1.x'"},
      {"expired",
       [](corvane::Message& m) {
         m.attr.expiration = corvane::Duration{0, 0};
       },
       Level::Warn, "Expired request on topic 'requests/vigil/v1/svc/echo'"},
      {"undecompressible",
       [](corvane::Message& m) {
         m.attr.content_encoding = "gzip";
         m.payload = bytes("not gzip at all");
       },
       Level::Warn, "Error decompressing request: "},
      {"compressed bomb",
       [](corvane::Message& m) {
         m.attr.content_encoding = "gzip";
         m.payload = zeros_gzip(corvane::kMaxInflatedSize + 1);
       },
       Level::Warn, "Error decompressing request: inflate: output exceeds 16777216 bytes"},
      {"no correlation id", [](corvane::Message& m) { m.attr.correlation_id.reset(); }, Level::Error,
       "Received a reply-to, but no correlation-id. Not sending a reply."},
      {"unknown content type", [](corvane::Message& m) { m.attr.content_type = "text/x-unknown"; }, Level::Warn,
       "Dropping the reply to a request on 'requests/vigil/v1/svc/fail': Unsupported Encoding: text/x-unknown"},
      {"empty reply-to", reply_to(""), Level::Warn, "Dropping a reply to a topic that cannot be published on: \"\""},
      {"reply-to with +", reply_to("replies/p/+"), Level::Warn,
       "Dropping a reply to a topic that cannot be published on: \"replies/p/+\""},
      {"reply-to with #", reply_to("replies/p/#"), Level::Warn,
       "Dropping a reply to a topic that cannot be published on: \"replies/p/#\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture("corvane=debug");
    auto request = corvane::Message("requests/vigil/v1/svc/echo", bytes("\"bad\""), peer.request_attributes());
    if (c.name == "unknown content type") request.topic = "requests/vigil/v1/svc/fail";
    c.spoil(request);
    const auto bad_id = peer.send(std::move(request));
    // Generous: inflating the bomb to its cap takes a while under the sanitizers.
    const auto next = peer.reply(peer.send("requests/vigil/v1/svc/echo", "\"good\""), 120s);
    ASSERT_TRUE(next);
    EXPECT_EQ(text_of(*next), "\"good\"");
    EXPECT_FALSE(peer.others().contains(bad_id));
    const auto records = capture.records();
    const auto logged = std::ranges::any_of(
        records, [&c](const logging::Record& r) { return r.level == c.level && r.text.starts_with(c.line); });
    EXPECT_TRUE(logged) << c.line;
  }
  EXPECT_TRUE(running.stop());
}

TEST_F(AdapterBus, AnUndecodableFrameFromAPeerIsSkippedAndTheNextRequestServed) {
  auto adapter = make_adapter();
  adapter.register_singleton("svc", skel(1));
  RunningAdapter running(runtime_, adapter);
  Peer peer(hub_, runtime_, "p");
  peer.wait_until_served("requests/vigil/v1/svc/echo");

  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 1000);
  push.connect(hub_.push_uri());
  test_support::send_frames(push, {"requests/vigil/v1/svc/echo", "\"x\"", "{not json"});
  test_support::send_frames(push, {"requests/vigil/v1/svc/echo", "\"x\"", R"({"content-type":"application/json"})"});
  test_support::send_frames(push, {"requests/vigil/v1/svc/echo"});
  const auto next = peer.call("requests/vigil/v1/svc/echo", "\"good\"");
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(*next), "\"good\"");
  EXPECT_TRUE(running.stop());
}

TEST_F(AdapterBus, AnnouncesStartAndEndAndPublishesWhatPublishersQueue) {
  Peer observer(hub_, runtime_, "observer");
  EXPECT_TRUE(runtime_.run(observer.client().subscribe("events/")));
  EXPECT_TRUE(runtime_.run(observer.client().subscribe("sync/#")));
  auto probe = ombu_bus::client_of(hub_);
  runtime_.run(ombu_bus::sync(*probe, observer.client()));

  std::optional<ObjAdapter> adapter(make_adapter(2));
  adapter->register_singleton("svc", skel(1));
  auto publisher = adapter->publisher();
  EXPECT_EQ(publisher.content_type(), "application/json");
  EXPECT_FALSE(publisher.retain());
  std::optional<RunningAdapter> running(std::in_place, runtime_, *adapter);
  const auto next = [&] {
    auto message = runtime_.run(client_test::receive_within(observer.client(), 10s));
    if (!message || !*message) throw std::runtime_error("nothing arrived");
    return std::move(**message);
  };

  const auto expected_info = R"({"svc":"plugvigil","ver":"0.3.2","pid":)" + std::to_string(::getpid()) + "}";
  for (int client = 0; client < 2; ++client) {  // once through each client
    const auto startup = next();
    EXPECT_EQ(startup.topic, "events/service/v1/plugvigil/startup");
    EXPECT_EQ(text_of(startup), expected_info);
    EXPECT_EQ(startup.attr.content_type, "application/json");
  }
  auto attr = corvane::Attributes::with_content_type("text/plain");
  attr.user = {{"k", "v"}};
  ASSERT_TRUE(publisher.publish_msg(corvane::Message("events/x", bytes("hello"), attr)));
  for (int client = 0; client < 2; ++client) {
    const auto published = next();
    EXPECT_EQ(published.topic, "events/x");
    EXPECT_EQ(text_of(published), "hello");
    EXPECT_EQ(published.attr.user, attr.user);
    EXPECT_EQ(published.attr.content_type, "text/plain");
  }
  EXPECT_TRUE(running->stop());
  for (int client = 0; client < 2; ++client) {
    const auto shutdown = next();
    EXPECT_EQ(shutdown.topic, "events/service/v1/plugvigil/shutdown");
    EXPECT_EQ(text_of(shutdown), expected_info);
  }
  running.reset();
  EXPECT_TRUE(publisher.publish_msg(corvane::Message("events/after-run", Bytes{})));  // queued, adapter still there
  adapter.reset();
  const auto refused = publisher.publish_msg(corvane::Message("events/gone", Bytes{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ChannelError);
}

// Several peers call at once while several threads publish through copies of one
// publisher: every request is answered exactly once and in order per peer, every message
// goes out exactly once and in order per thread.
TEST_F(AdapterBus, StressManyPeersAndPublishersRacing) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the hub so much that the ombu client's 10 ms send time-out
  // (which ends the loop, as a failed publish must) is reached at full volume.
  static constexpr int kScale = 4;
#else
  static constexpr int kScale = 1;
#endif
  constexpr int kPeers = 3;
  constexpr int kRequests = 600 / kScale;
  constexpr int kThreads = 3;
  constexpr int kMessages = 1000 / kScale;

  Peer observer(hub_, runtime_, "observer");
  EXPECT_TRUE(runtime_.run(observer.client().subscribe("stress/")));
  EXPECT_TRUE(runtime_.run(observer.client().subscribe("sync/#")));
  auto probe = ombu_bus::client_of(hub_);
  runtime_.run(ombu_bus::sync(*probe, observer.client()));

  // One client: two ombu clients on one hub would each receive, and answer, every request.
  auto adapter = make_adapter(1);
  adapter.register_singleton("svc", skel(1));
  RunningAdapter running(runtime_, adapter);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<Peer>(hub_, runtime_, "peer" + std::to_string(p)));
    peers.back()->wait_until_served("requests/vigil/v1/svc/echo");
  }

  // Requests go out in windows and messages in bursts, so that no ZeroMQ high-water mark
  // (1000 on the hub's PUB sockets) is reached even on a slow machine: what is tested is
  // the adapter, not the bus's own dropping.
  constexpr int kWindow = 50;  // divides kRequests
  std::vector<std::thread> threads;
  auto publisher = adapter.publisher();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([publisher, t]() mutable {
      for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(publisher.publish_msg(corvane::Message("stress/" + std::to_string(t), bytes(std::to_string(i)))));
        if (i % kWindow == kWindow - 1) std::this_thread::sleep_for(20ms * kScale);
      }
    });
  }
  for (int p = 0; p < kPeers; ++p) {
    threads.emplace_back([&peers, p] {
      auto& peer = *peers[p];
      for (int first = 0; first < kRequests; first += kWindow) {
        std::vector<std::string> ids;
        for (int i = first; i < first + kWindow; ++i)
          ids.push_back(peer.send("requests/vigil/v1/svc/echo", std::to_string(i)));
        for (int i = first; i < first + kWindow; ++i) {
          const auto reply = peer.reply(ids[i - first], 60s);
          ASSERT_TRUE(reply) << "peer " << p << " request " << i;
          EXPECT_EQ(text_of(*reply), std::to_string(i));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (auto ended = running.ended(0ms)) FAIL() << "the adapter stopped: " << (*ended ? "" : ended->error().text());

  for (int p = 0; p < kPeers; ++p) {
    // Replies come in order: one more round trip brings anything that was still coming
    // (a reply sent twice) ahead of its own reply, where `others` keeps it.
    const auto last = peers[p]->call("requests/vigil/v1/svc/echo", "\"last\"");
    ASSERT_TRUE(last) << "peer " << p;
    EXPECT_EQ(peers[p]->kept_aside(), 0u) << "replies out of order or repeated";
    EXPECT_TRUE(peers[p]->others().empty());
  }
  // Each message goes out once, in its thread's order.
  std::vector<int> next(kThreads, 0);
  for (int arrived = 0; arrived < kThreads * kMessages; ++arrived) {
    auto message = runtime_.run(client_test::receive_within(observer.client(), 60s), 90s);
    ASSERT_TRUE(message && *message) << "only " << arrived << " messages arrived";
    const int thread = std::stoi((*message)->topic.substr(7));
    const int sequence = std::stoi(text_of(**message));
    ASSERT_EQ(sequence, next[thread]++) << "out of order or repeated on thread " << thread;
  }
  // A last message, queued after every thread's: published after all of them, so
  // anything published more than once would come before it.
  ASSERT_TRUE(publisher.publish_msg(corvane::Message("stress/end", bytes("end"))));
  auto end = runtime_.run(client_test::receive_within(observer.client(), 60s), 90s);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->topic, "stress/end") << "more than was published";
  EXPECT_TRUE(running.stop());
}

}  // namespace

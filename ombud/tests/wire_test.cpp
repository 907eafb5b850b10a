/*
 * Exercises ombud::send and ombud::recv over two connected in-process pair sockets. Send writes
 * the topic, the payload and a compact JSON attributes frame. Recv accepts messages of one to
 * three frames and fills in defaults for missing attributes. Each failure is reported by its Error
 * kind, and a rejected message is fully consumed, so the message after it still reads whole.
 */
#include "ombud/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/frames.hpp"

namespace {

using ombud::Error;

// A connected pair of in-process sockets: what one side writes, the other reads.
class Wire : public testing::Test {
 protected:
  Wire() {
    in_.bind("inproc://wire");
    out_.connect("inproc://wire");
  }

  void write_frames(const std::vector<std::string>& frames) { test_support::send_frames(out_, frames); }
  std::vector<std::string> read_frames() { return test_support::receive_frames(in_); }

  // Declared before the sockets so it is constructed first and destroyed last; inproc endpoints
  // also work only between sockets of the same context.
  zmq::context_t context_;
  zmq::socket_t in_{context_, zmq::socket_type::pair};
  zmq::socket_t out_{context_, zmq::socket_type::pair};
};

TEST_F(Wire, SendWritesTopicPayloadAndCompactAttributes) {
  ombud::Attributes attributes;
  // The expected JSON keeps the key order timestamp, content-type, code, user. It includes the
  // default content type even though none was set, and it omits the attributes that were left
  // unset.
  attributes.timestamp = 1700000000.25;
  attributes.code = -5;
  attributes.user = {{"k", "v"}};
  ASSERT_TRUE(ombud::send(out_, ombud::Message("a/b", std::string_view("{\"x\":1}"), attributes)));
  EXPECT_EQ(read_frames(),
            (std::vector<std::string>{
                "a/b", "{\"x\":1}",
                R"({"timestamp":1700000000.25,"content-type":"application/json","code":-5,"user":{"k":"v"}})"}));
}

TEST_F(Wire, SendWithUnwritableAttributesSendsNothing) {
  ombud::Attributes attributes;
  // A correlation id that is not valid UTF-8 cannot be written as JSON. The later "next" message
  // arrives first, which shows that no frame of the failed message was sent.
  attributes.correlation_id = "\xff";
  const auto sent = ombud::send(out_, ombud::Message("a", std::string_view("p"), attributes));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::Kind::Json);
  ASSERT_TRUE(ombud::send(out_, ombud::Message("next", std::string_view("p"))));
  EXPECT_EQ(read_frames().front(), "next");
}

TEST_F(Wire, SendFailsWithEagainWhenThePeerTakesNothing) {
  // This socket is never connected, so with a 10 ms send time-out the send gives up with EAGAIN.
  // Linger 0 keeps its close from waiting on anything.
  zmq::socket_t push(context_, zmq::socket_type::push);
  push.set(zmq::sockopt::sndtimeo, 10);
  push.set(zmq::sockopt::linger, 0);
  // Never connected: it has no queue to put the message in.
  const auto sent = ombud::send(push, ombud::Message("a", std::string_view("p")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), Error::zero_mq(EAGAIN));
}

// A single frame yields an empty payload and the application/json default. Two frames leave code
// unset. In the third message the unknown "extra" key is accepted.
TEST_F(Wire, RecvReadsOneTwoAndThreeFrameMessages) {
  write_frames({"only/topic"});
  const auto one = ombud::recv(in_);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->topic, "only/topic");
  EXPECT_TRUE(one->payload.empty());
  EXPECT_EQ(one->attr.content_type, "application/json");

  write_frames({"t", "payload"});
  const auto two = ombud::recv(in_);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->payload_str(), "payload");
  EXPECT_FALSE(two->attr.code);

  write_frames({"t", "p", R"({"timestamp":3.5,"content-type":"text/plain","status":"ok","extra":1})"});
  const auto three = ombud::recv(in_);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->attr.timestamp, 3.5);
  EXPECT_EQ(three->attr.content_type, "text/plain");
  EXPECT_EQ(three->attr.status, ombud::Status::Ok);
}

// Each bad message is followed by a good one. The good one reads correctly only if recv drained
// every frame of the rejected message. Not JSON, an empty frame, invalid UTF-8 inside a string and
// a missing timestamp are Json errors; four or more frames are Other.
TEST_F(Wire, RecvRejectsBadMessagesWithoutDisturbingTheNextOne) {
  const std::string good = R"({"timestamp":1,"content-type":"x"})";
  struct Case {
    std::vector<std::string> frames;
    Error::Kind kind;
  };
  const Case cases[] = {
      {{"t", "p", "not json"}, Error::Kind::Json},
      {{"t", "p", ""}, Error::Kind::Json},
      {{"t", "p", "{\"timestamp\":1,\"content-type\":\"\xff\"}"}, Error::Kind::Json},
      {{"t", "p", R"({"content-type":"x"})"}, Error::Kind::Json},
      {{"t", "p", good, "fourth"}, Error::Kind::Other},
      {{"t", "p", good, "fourth", "fifth"}, Error::Kind::Other},
  };
  for (const auto& c : cases) {
    write_frames(c.frames);
    write_frames({"after", "p", good});
    const auto bad = ombud::recv(in_);
    // Every case has at least three frames, so frames[2] is always present to label the failure.
    ASSERT_FALSE(bad) << c.frames[2];
    EXPECT_EQ(bad.error().kind(), c.kind) << c.frames[2];
    const auto next = ombud::recv(in_);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->topic, "after");
  }
}

// A topic that is not valid UTF-8 is read as an empty string rather than an error, and the empty
// second frame becomes an empty payload.
TEST_F(Wire, RecvReadsATopicThatIsNotUtf8AsEmpty) {
  write_frames({"bad\xfftopic", ""});
  const auto message = ombud::recv(in_);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic, "");
  EXPECT_TRUE(message->payload.empty());
}

}  // namespace

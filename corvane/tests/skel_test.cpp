/*
 * Checks the server side of a call with a hand-written skeleton. invoke looks the function name up
 * in a static table, and the handler decodes the argument list in the request's content type,
 * calls the service through the SharedService lock and encodes the outcome the same way. It also
 * checks that SharedService handles of a type and its base share one object and lock, and that
 * ServicePublisher queues commands without waiting.
 */
#include "corvane/skel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "corvane/service_publisher.hpp"

namespace {

using corvane::Bytes;
using corvane::ErrorKind;
using corvane::Message;
using corvane::Result;
using logging::Level;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Counter {
  int calls = 0;
  Result<int> add(int n) {
    if (n < 0) throw std::runtime_error("negative");
    // Returns the running total, and a negative n throws before calls changes.
    return calls += n;
  }
};

// A skeleton built the way every generated one is: a shared service, a table built once.
class CounterSkel final : public corvane::Skel {
 public:
  static constexpr std::string_view kLogTarget = "test::counter";
  explicit CounterSkel(corvane::SharedService<Counter> service) : service_(std::move(service)) {}

  corvane::SemVer api_version() const override { return corvane::SemVer{2, 0, 0, {}, {}}; }
  Result<Bytes> invoke(std::string_view function, const Message& request) override {
    // The table is built once on the first call and shared by every CounterSkel. Names must match
    // exactly, so Add is unknown.
    static const corvane::FunctionTable<CounterSkel> table(kLogTarget, {{"add", &add}, {"touch", &touch}});
    return table.invoke(*this, function, request);
  }

 private:
  // Decode errors return before the service is touched, and an empty argument list means n = 1.
  static Result<Bytes> add(CounterSkel& skel, std::span<const std::uint8_t> payload, std::string_view content_type) {
    auto arguments = corvane::decode_arguments(payload, content_type);
    if (!arguments) return std::unexpected(arguments.error());
    const int n = arguments->empty() ? 1 : arguments->at(0).get<int>();
    auto outcome = skel.service_.lock()->add(n);
    // Encoding follows the call, so an unencodable content type fails after calls has already
    // changed.
    return corvane::encode_outcome(outcome, content_type);
  }
  // Never reads the payload, and a void result encodes as an empty payload.
  static Result<Bytes> touch(CounterSkel& skel, std::span<const std::uint8_t>, std::string_view content_type) {
    skel.service_.lock()->calls += 100;
    return corvane::encode_outcome(Result<void>{}, content_type);
  }
  corvane::SharedService<Counter> service_;
};

Message call(std::string_view payload, std::string content_type = "application/json") {
  return Message("requests/counter/add", bytes(payload), corvane::Attributes::with_content_type(content_type));
}

// The three adds bring calls to 2, 3 and 7. The unknown name fails without touching the service,
// and its error text and its log line differ in the case of Function.
TEST(Skel, InvokeDispatchesByExactNameAndEncodesTheResult) {
  auto service = corvane::SharedService<Counter>::make();
  CounterSkel skel(service);
  logging::Capture capture;
  EXPECT_EQ(skel.invoke("add", call("[2]")), bytes("2"));
  EXPECT_EQ(skel.invoke("add", call("")), bytes("3"));  // an empty payload is no arguments
  EXPECT_EQ(skel.invoke("add", call("\x91\x04", "application/msgpack")), bytes("\x07"));
  EXPECT_TRUE(capture.has(Level::Trace, CounterSkel::kLogTarget, "Matched command: add"));

  const auto unknown = skel.invoke("Add", call("[2]"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown Function: Add");
  EXPECT_TRUE(capture.has(Level::Error, CounterSkel::kLogTarget, "Unknown function: Add"));
  EXPECT_EQ(service.lock()->calls, 7);
}

// A payload that is not an argument list, undecodable bytes and an unsupported type all fail in
// decoding, so only the two touches add to calls.
TEST(Skel, UnitResultsAreEmptyPayloadsAndArgumentsMustBeAList) {
  auto service = corvane::SharedService<Counter>::make();
  CounterSkel skel(service);
  EXPECT_EQ(skel.invoke("touch", call("{\"whatever\": 1}")), Bytes{});  // never reads the payload
  EXPECT_EQ(skel.invoke("touch", call("", "application/msgpack")), Bytes{});

  const auto object = skel.invoke("add", call(R"({"n":1})"));
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().kind(), ErrorKind::Json);
  const auto garbage = skel.invoke("add", call("\xc1", "application/msgpack"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), ErrorKind::MsgPackDecode);
  const auto unknown_type = skel.invoke("add", call("[1]", "text/html"));
  ASSERT_FALSE(unknown_type);
  EXPECT_EQ(unknown_type.error().text(), "Unsupported Encoding: text/html");
  EXPECT_EQ(service.lock()->calls, 200);  // only the two touches ran
}

// The empty payload decodes as no arguments even under image/png, so add(1) runs before encoding
// fails.
TEST(Skel, AResultThatCannotBeEncodedFailsAfterTheCall) {
  auto service = corvane::SharedService<Counter>::make();
  CounterSkel skel(service);
  Message png("requests/counter/add", Bytes{}, corvane::Attributes::with_content_type("image/png"));
  const auto result = skel.invoke("add", png);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Binary Serialization Error: trying to (de)serialize unsupported type");
  EXPECT_EQ(service.lock()->calls, 1);
}

// The exception's message becomes a General error and marks the service poisoned. The lock still
// works afterwards, and calls goes from 0 to 1 because the throw came before the add.
TEST(Skel, AnExceptionBecomesAnErrorAndPoisonsTheService) {
  auto service = corvane::SharedService<Counter>::make();
  CounterSkel skel(service);
  const auto thrown = skel.invoke("add", call("[-1]"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::General);
  EXPECT_EQ(thrown.error().text(), "negative");
  EXPECT_TRUE(service.is_poisoned());
  EXPECT_EQ(skel.invoke("add", call("[1]")), bytes("1"));  // still usable afterwards
}

struct Base {
  virtual ~Base() = default;
  virtual int value() = 0;
};
struct Derived : Base {
  int value() override { return ++count; }
  int count = 0;
};

// Converting a handle shares the object, so use_count is 2 and take_if_sole gives nullptr while
// another handle lives. Four threads make 4000 increments through the base handle with none lost,
// which shows it locks the same object. Pointing base elsewhere leaves derived as the sole handle,
// so take_if_sole hands over the object.
TEST(SharedService, HandlesOfInterfacesShareOneObjectAndOneLock) {
  auto derived = corvane::SharedService<Derived>::make();
  corvane::SharedService<Base> base = derived;
  EXPECT_EQ(derived.use_count(), 2);
  EXPECT_EQ(derived.take_if_sole(), nullptr);  // not the last handle

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&base] {
      for (int i = 0; i < 1000; ++i) (void)base.lock()->value();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(derived.lock()->count, 4000);

  base = corvane::SharedService<Base>(corvane::SharedService<Derived>::make());
  auto sole = derived.take_if_sole();
  ASSERT_NE(sole, nullptr);
  EXPECT_EQ(sole->count, 4000);
}

// Copies of a publisher share the sender. Publishing from two threads keeps each topic's order,
// which the per-topic counters check, and once the receiver is gone publish_msg fails.
TEST(ServicePublisher, QueuesWithoutWaitingAndFailsOnceTheQueueIsGone) {
  auto [sender, receiver] = corvane::make_queue<corvane::Command>();
  auto publisher = corvane::ServicePublisher::with_content_type(sender, "application/msgpack", true);
  EXPECT_EQ(publisher.content_type(), "application/msgpack");
  EXPECT_TRUE(publisher.retain());

  auto copy = publisher;
  std::thread other([copy]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(copy.publish_msg(Message("b", bytes(std::to_string(i)))));
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(publisher.publish_msg(Message("a", bytes(std::to_string(i)))));
  other.join();

  std::map<std::string, int> next;
  while (true) {
    // An empty inner value ends the loop once the queue is drained.
    auto item = receiver.try_receive();
    ASSERT_TRUE(item);
    if (!*item) break;
    const auto& message = std::get<corvane::command::Publish>(**item).message;
    EXPECT_EQ(message.payload, bytes(std::to_string(next[message.topic]++)));
  }
  EXPECT_EQ(next, (std::map<std::string, int>{{"a", 100}, {"b", 100}}));

  receiver = {};
  const auto refused = publisher.publish_msg(Message("a", Bytes{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Internal channel error");
}

}  // namespace

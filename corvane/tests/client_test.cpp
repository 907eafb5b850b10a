// The client interface's shared pieces: notation rewrites, the inbound receive contract
// and subscribing to many filters in order.
#include "corvane/client.hpp"

#include <gtest/gtest.h>

#include "client_runtime.hpp"

namespace {

using client_test::Runtime;
using namespace std::chrono_literals;
using corvane::Error;
using corvane::ErrorKind;
using corvane::InboundItem;
using corvane::Message;
using corvane::Result;

// Only dots are rewritten: multibyte UTF-8 sequences, '*' and '#' pass unchanged, and ".." gives
// two slashes with nothing collapsed.
TEST(ClientNotation, TopicsTurnDotsIntoSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.b.c", "a/b/c"}, {"a/b", "a/b"}, {"", ""}, {"caf\xc3\xa9.x*#", "caf\xc3\xa9/x*#"}, {"..", "//"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(corvane::topic_to_wire(in), out) << in;
}

// '*' becomes '+' even inside a segment, as in "a*b", while '#' is left unchanged.
TEST(ClientNotation, FiltersTurnDotsIntoSlashesAndStarsIntoPlus) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"site.*.events.#", "site/+/events/#"}, {"a*b", "a+b"}, {"#", "#"}, {"", ""}, {"a.*.c", "a/+/c"},
      {"\xe2\x82\xac.*", "\xe2\x82\xac/+"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(corvane::filter_to_wire(in), out) << in;
}

// A message with the given topic and an empty payload.
Message message(std::string topic) { return Message(std::move(topic), {}); }

// try_receive_inbound hands back its second argument when the queue is empty, so passing nothing
// as that argument makes an empty queue read as no message.
TEST(ClientInbound, TryReceiveTakesTheQueuedItemThenFindsNothingAndReceiveWaits) {
  Runtime runtime;
  auto [sender, inbound] = corvane::make_queue<InboundItem>();
  sender.try_send(message("one"));
  const auto nothing = Result<std::optional<Message>>(std::nullopt);
  auto first = corvane::try_receive_inbound(inbound, nothing);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->topic, "one");
  EXPECT_EQ(corvane::try_receive_inbound(inbound, nothing), nothing);

  // Spawned directly rather than through run, because the test must look at the future before any
  // item is sent.
  auto pending = asio::co_spawn(runtime.executor(), corvane::receive_inbound(inbound), asio::use_future);
  // 20 ms only shows that the receive has not completed yet; the item sent next is what lets it
  // finish.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout) << "receive waits for an item";
  sender.try_send(message("two"));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get()->topic, "two");
}

TEST(ClientInbound, EndMarkerAndClosedStreamAreErrors) {
  Runtime runtime;
  auto [sender, inbound] = corvane::make_queue<InboundItem>();
  // Two markers are queued so that the blocking and the non-blocking receive each meet one.
  sender.try_send(corvane::EndMarker{});
  sender.try_send(corvane::EndMarker{});
  EXPECT_EQ(runtime.run(corvane::receive_inbound(inbound)), std::unexpected(Error::disconnected()));
  const auto on_end = Result<std::optional<Message>>(std::unexpected(Error::disconnected()));
  EXPECT_EQ(corvane::try_receive_inbound(inbound, on_end), on_end);
  { auto gone = std::move(sender); }
  EXPECT_EQ(runtime.run(corvane::receive_inbound(inbound)), std::unexpected(Error::channel_error()));
  EXPECT_EQ(corvane::try_receive_inbound(inbound, on_end), std::unexpected(Error::channel_error()));
}

// Records subscriptions and fails the one it is told to; nothing else is used.
class RecordingClient : public corvane::Client {
 public:
  explicit RecordingClient(std::string failing) : failing_(std::move(failing)) {}
  // Every attempt is recorded, the failing one included, so the test can see where subscribing
  // stopped.
  std::vector<std::string> subscribed;

  std::string_view protocol() const override { return "test"; }
  std::string fixup_topic(std::string_view topic) const override { return std::string(topic); }
  std::string fixup_filter(std::string_view filter) const override { return std::string(filter); }
  asio::awaitable<Result<void>> connect() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> reconnect() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> disconnect() override { co_return Result<void>{}; }
  asio::awaitable<bool> is_connected() override { co_return false; }
  asio::awaitable<Result<void>> publish(Message) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> subscribe(std::string filter) override {
    subscribed.push_back(filter);
    // The filter is recorded before the failure is returned.
    if (filter == failing_) co_return std::unexpected(Error::general("cannot subscribe " + filter));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> subscribe_many(std::vector<std::string> filters) override {
    // Hands the list to subscribe_each, the shared code under test, which calls back into
    // subscribe above.
    return corvane::subscribe_each(*this, std::move(filters));
  }
  asio::awaitable<Result<void>> unsubscribe(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<corvane::ConsumingReceiver>> start_consuming() override {
    co_return std::unexpected(Error::channel_error());
  }
  asio::awaitable<Result<Message>> receive() override { co_return std::unexpected(Error::channel_error()); }
  Result<std::optional<Message>> try_receive() override { return std::nullopt; }

 private:
  std::string failing_;
};

// The error comes back unchanged, c/# is never tried after b/# fails, and an empty list succeeds
// without calling subscribe at all.
TEST(ClientSubscribeMany, StopsAtTheFirstFailureAndReturnsIt) {
  Runtime runtime;
  RecordingClient client("b/#");
  const auto outcome = runtime.run(client.subscribe_many({"a/#", "b/#", "c/#"}));
  EXPECT_EQ(outcome, std::unexpected(Error::general("cannot subscribe b/#")));
  EXPECT_EQ(client.subscribed, (std::vector<std::string>{"a/#", "b/#"}));

  RecordingClient all_good("none");
  EXPECT_TRUE(runtime.run(all_good.subscribe_many({"a/#", "b/#", "c/#"})));
  EXPECT_EQ(all_good.subscribed, (std::vector<std::string>{"a/#", "b/#", "c/#"}));
  EXPECT_TRUE(runtime.run(all_good.subscribe_many({})));
  EXPECT_EQ(all_good.subscribed.size(), 3u);
}

}  // namespace

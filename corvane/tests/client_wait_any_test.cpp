// Waiting on many sources at once (a loop over several clients) must lose nothing: every
// item that an operation took before it was cancelled is returned.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "client_runtime.hpp"
#include "corvane/queue.hpp"
#include "corvane/wait_any.hpp"

namespace {

using client_test::Runtime;
using namespace std::chrono_literals;
using corvane::Completed;
using corvane::make_queue;
using corvane::QueueReceiver;
using corvane::wait_any;

// sequence counts from 0 per producer, so a gap, repeat or swap shows up in the checks.
struct Item {
  int producer;
  int sequence;
};

// The receiver is taken by value; drain_all treats an empty result as its source having closed.
asio::awaitable<std::optional<Item>> next_of(QueueReceiver<Item> receiver) {
  co_return co_await receiver.async_receive(asio::use_awaitable);
}

// A loop over the sources: each pass starts one receive per source and handles everything
// that completed, in source order; until every source is closed.
asio::awaitable<std::vector<std::vector<Item>>> drain_all(std::vector<QueueReceiver<Item>> sources) {
  std::vector<std::vector<Item>> seen(sources.size());
  std::vector<bool> open(sources.size(), true);
  // Maps an operation's position back to its source, since closed sources get no operation and
  // positions shift.
  std::vector<std::size_t> index_of;
  while (std::find(open.begin(), open.end(), true) != open.end()) {
    std::vector<asio::awaitable<std::optional<Item>>> operations;
    // Rebuilt on every pass because the set of open sources changes.
    index_of.clear();
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (!open[s]) continue;
      operations.push_back(next_of(sources[s]));
      index_of.push_back(s);
    }
    // Every operation that completed is handled, not just the first, so items taken by receives
    // that finished together are all kept.
    for (auto& done : co_await wait_any(std::move(operations))) {
      const auto source = index_of[done.index];
      if (done.value) {
        seen[source].push_back(*done.value);
      } else {
        open[source] = false;
      }
    }
  }
  co_return seen;
}

// Four sources, the last fed by three threads sharing its queue, giving six producers of 3000
// items each; order is checked per producer, not across a source.
TEST(WaitAny, ManySourcesFedFromManyThreadsLoseAndRepeatNothing) {
  constexpr int kItems = 3000;
  constexpr int kSources = 4;
  constexpr int kProducersOfLastSource = 3;
  Runtime runtime(2);
  std::vector<QueueReceiver<Item>> receivers;
  std::vector<std::thread> producers;
  int producer_id = 0;
  for (int s = 0; s < kSources; ++s) {
    // The sender and receiver named here go out of scope at the end of each pass, leaving only the
    // producer threads holding senders, so a source closes once its producers finish and drain_all
    // can end.
    auto [sender, receiver] = make_queue<Item>();
    receivers.push_back(receiver);
    const int producers_here = s + 1 == kSources ? kProducersOfLastSource : 1;
    for (int p = 0; p < producers_here; ++p) {
      // Each thread gets its own copy of the sender, and the post-increment hands out ids 0
      // through 5.
      producers.emplace_back([sender = sender, id = producer_id++] {
        for (int i = 0; i < kItems; ++i) sender.try_send({id, i});
      });
    }
  }
  auto result = asio::co_spawn(runtime.executor(), drain_all(receivers), asio::use_future);
  // Drops the test's own receiver copies, leaving drain_all's copies.
  receivers.clear();
  for (auto& producer : producers) producer.join();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const auto seen = result.get();

  // The next sequence number expected from each producer.
  std::vector<int> next(producer_id, 0);
  for (const auto& items : seen) {
    for (const auto& item : items) {
      ASSERT_EQ(item.sequence, next[item.producer]) << "producer " << item.producer << ": lost, repeated or reordered";
      ++next[item.producer];
    }
  }
  // Every producer must have delivered all its items, so nothing was lost.
  for (int p = 0; p < producer_id; ++p) EXPECT_EQ(next[p], kItems) << "producer " << p;
}

// Two queues hold an item before the wait starts and the third is empty: only the two ready
// receives are reported, in index order even though the second queue was filled first.
TEST(WaitAny, ReturnsEveryOperationThatCompletedInTheSameInstantInIndexOrder) {
  Runtime runtime;
  auto [first_sender, first] = make_queue<Item>();
  auto [second_sender, second] = make_queue<Item>();
  auto [third_sender, third] = make_queue<Item>();
  second_sender.try_send({2, 0});
  first_sender.try_send({1, 0});
  std::vector<asio::awaitable<std::optional<Item>>> operations;
  operations.push_back(next_of(first));
  operations.push_back(next_of(second));
  operations.push_back(next_of(third));
  const auto completed = runtime.run(wait_any(std::move(operations)));
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].index, 0u);
  EXPECT_EQ(completed[0].value->producer, 1);
  EXPECT_EQ(completed[1].index, 1u);
  EXPECT_EQ(completed[1].value->producer, 2);
  third_sender.try_send({3, 0});
  // The third receive was cancelled before its item arrived, so the item is still in its queue.
  EXPECT_EQ(third.try_receive()->value().producer, 3) << "the cancelled receive took nothing";
}

TEST(WaitAny, RethrowsAFailureOtherThanCancellation) {
  Runtime runtime;
  auto [sender, receiver] = make_queue<Item>();
  // Throws before any co_return, so this operation fails as soon as it starts.
  auto failing = []() -> asio::awaitable<std::optional<Item>> {
    throw std::runtime_error("broken source");
    co_return std::nullopt;
  };
  std::vector<asio::awaitable<std::optional<Item>>> operations;
  operations.push_back(next_of(receiver));
  operations.push_back(failing());
  // The exception leaves wait_any and reaches the test through run's future.get.
  EXPECT_THROW(runtime.run(wait_any(std::move(operations))), std::runtime_error);
}

TEST(WaitAny, CancelledItselfStopsEveryOperationAndTakesNothing) {
  asio::io_context io;  // one thread: the signal cannot race the operations it cancels
  auto [sender, receiver] = make_queue<Item>();
  std::vector<asio::awaitable<std::optional<Item>>> operations;
  operations.push_back(next_of(receiver));
  // Two receives wait on the same queue, so cancellation must stop both.
  operations.push_back(next_of(receiver));
  asio::cancellation_signal signal;
  std::optional<std::size_t> completed;
  asio::co_spawn(io, wait_any(std::move(operations)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto done) {
                   EXPECT_FALSE(error);
                   completed = done.size();
                 }));
  // poll runs only handlers that are ready without blocking, so both receives are left waiting.
  io.poll();  // until both receives wait
  ASSERT_FALSE(completed);
  // Terminal cancellation of wait_any itself, not of a single operation.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  // Cancelling wait_any gives an empty result rather than an exception.
  EXPECT_EQ(completed, 0u);
  sender.try_send({1, 0});
  // The item sent after cancelling is still in the queue, so neither cancelled receive took it.
  EXPECT_TRUE(receiver.try_receive()->has_value()) << "a cancelled receive took the item";
}

// With no operations there is nothing to wait for, and the result is empty.
TEST(WaitAny, WithNoOperationsCompletesAtOnceWithNothing) {
  Runtime runtime;
  EXPECT_TRUE(runtime.run(wait_any(std::vector<asio::awaitable<int>>{})).empty());
}

}  // namespace

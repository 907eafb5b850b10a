// The unbounded queue behind a client's inbound stream and its command queues.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <set>
#include <thread>

#include "client_runtime.hpp"
#include "corvane/queue.hpp"

namespace {

using client_test::Runtime;
using corvane::make_queue;
using corvane::QueueClosed;
using namespace std::chrono_literals;
using Taken = std::expected<std::optional<int>, QueueClosed>;

// try_receive has three outcomes: an item, nullopt while the queue is empty but open, and
// QueueClosed once it is closed and empty.
TEST(Queue, TryReceiveTakesItemsInOrderThenNothingThenClosed) {
  auto [sender, receiver] = make_queue<int>();
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_EQ(receiver.try_receive(), Taken(1));
  EXPECT_EQ(receiver.try_receive(), Taken(2));
  EXPECT_EQ(receiver.try_receive(), Taken(std::nullopt));
  EXPECT_TRUE(sender.try_send(3));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_receive(), Taken(3)) << "items sent before the close still arrive";
  EXPECT_EQ(receiver.try_receive(), std::unexpected(QueueClosed{}));
}

// try_send_first puts the item at the front, ahead of items already waiting.
TEST(Queue, ASendFirstGoesAheadOfEveryWaitingItem) {
  auto [sender, receiver] = make_queue<int>();
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_TRUE(sender.try_send_first(0));
  EXPECT_EQ(receiver.try_receive(), Taken(0));
  EXPECT_EQ(receiver.try_receive(), Taken(1));
  EXPECT_EQ(receiver.try_receive(), Taken(2));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.try_send_first(3)) << "dropped like any send once nobody receives";
}

// Receivers can be copied, and the queue accepts sends while any copy lives.
TEST(Queue, SendFailsOnceEveryReceiverIsGone) {
  auto [sender, receiver] = make_queue<int>();
  auto second = receiver;
  { auto gone = std::move(receiver); }
  // The copy in second is still alive, so the send succeeds.
  EXPECT_TRUE(sender.try_send(1));
  { auto gone = std::move(second); }
  EXPECT_FALSE(sender.try_send(2));
}

// try_send_counted returns how many items wait just after the send, or nullopt if the item was
// dropped.
TEST(Queue, EachSendCountsTheItemsWaitingRightAfterIt) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>();
  EXPECT_EQ(sender.try_send_counted(1), 1u);
  EXPECT_EQ(sender.try_send_counted(2), 2u);
  EXPECT_EQ(receiver.backlog(), 2u);
  EXPECT_EQ(receiver.try_receive(), Taken(1));
  EXPECT_EQ(receiver.backlog(), 1u);
  // After 1 was taken, 2 still waits; adding 3 makes two waiting.
  EXPECT_EQ(sender.try_send_counted(3), 2u);
  while (receiver.backlog() > 0) (void)receiver.try_receive();

  // An item that a waiting receive takes at once never waits.
  std::optional<int> received;
  receiver.async_receive(asio::bind_executor(io, [&](std::error_code, std::optional<int> item) { received = item; }));
  // The pending receive takes 4 at once, so nothing is left waiting and the count is 0.
  EXPECT_EQ(sender.try_send_counted(4), 0u);
  EXPECT_EQ(receiver.backlog(), 0u);
  // The handler was bound to io, so it runs only here.
  io.run();
  EXPECT_EQ(received, 4);

  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send_counted(5), std::nullopt) << "dropped: nobody receives";
}

TEST(Queue, AsyncReceiveWaitsForAnItemFromAnotherThread) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<std::string>();
  std::optional<std::string> received;
  receiver.async_receive(asio::bind_executor(io, [&](std::error_code ec, std::optional<std::string> item) {
    EXPECT_FALSE(ec);
    received = std::move(item);
  }));
  // poll runs only handlers that are ready and does not block; none is ready yet.
  io.poll();
  ASSERT_FALSE(received) << "nothing was queued yet";
  // The thread's copy of the sender ends with the thread, but the original still lives, so the
  // queue stays open and the receive gets the string.
  std::thread([sender = sender] { sender.try_send("late"); }).join();
  io.run();
  EXPECT_EQ(received, "late");
}

// When the last sender goes, every pending receive completes without error and with an empty item.
TEST(Queue, ClosingWakesEveryWaitingReceive) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>();
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    receiver.async_receive(asio::bind_executor(io, [&](std::error_code ec, std::optional<int> item) {
      EXPECT_FALSE(ec);
      EXPECT_FALSE(item);
      ++woken;
    }));
  }
  io.poll();  // none completes while the queue is open
  EXPECT_EQ(woken, 0);
  { auto gone = std::move(sender); }
  // On a closed, empty queue receive_blocking returns nullopt at once.
  EXPECT_EQ(receiver.receive_blocking(), std::nullopt);
  EXPECT_EQ(woken, 0) << "handlers run on their executor, not inside the closing thread";
  io.run();
  EXPECT_EQ(woken, 3);
}

TEST(Queue, CancelledReceiveTakesNothing) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>();
  asio::cancellation_signal signal;
  std::optional<std::error_code> outcome;
  receiver.async_receive(asio::bind_executor(
      io, asio::bind_cancellation_slot(signal.slot(), [&](std::error_code ec, std::optional<int> item) {
        outcome = ec;
        EXPECT_FALSE(item);
      })));
  // The receive is cancelled before anything is sent, so it ends with operation_aborted and 7
  // stays queued.
  signal.emit(asio::cancellation_type::terminal);
  sender.try_send(7);
  io.run();
  EXPECT_EQ(outcome, asio::error::operation_aborted);
  EXPECT_EQ(receiver.try_receive(), Taken(7));
}

TEST(Queue, CancellationAfterAnItemWasTakenIsTooLateAndTheItemIsDelivered) {
  asio::io_context io;
  auto [sender, receiver] = make_queue<int>();
  asio::cancellation_signal signal;
  std::optional<int> delivered;
  receiver.async_receive(asio::bind_executor(
      io, asio::bind_cancellation_slot(signal.slot(), [&](std::error_code ec, std::optional<int> item) {
        EXPECT_FALSE(ec);
        delivered = item;
      })));
  sender.try_send(9);
  // The send has already handed 9 to the waiting receive, so the later cancellation has no effect.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(delivered, 9);
}

// Senders and receivers of every kind at once: each item reaches exactly one receiver,
// and each receiver sees one sender's items in the order they were sent.
TEST(Queue, EveryItemReachesExactlyOneReceiverInSendOrder) {
  constexpr int kSenders = 3;
  constexpr int kItems = 5000;
  Runtime runtime(2);
  auto [sender, receiver] = make_queue<std::pair<int, int>>();
  std::vector<std::thread> threads;
  // Slots 0 and 1 are for the blocking threads; slots 2 and 3 are for the coroutines.
  std::vector<std::vector<std::pair<int, int>>> seen(4);
  // Two threads block, two coroutines await, all on copies of the receiver.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&seen, r, receiver = receiver] {
      while (auto item = receiver.receive_blocking()) seen[r].push_back(*item);
    });
  }
  // Each drain loop ends when async_receive yields an empty item, which happens once every sender
  // is gone.
  auto drain = [&seen](int r, corvane::QueueReceiver<std::pair<int, int>> from) -> asio::awaitable<void> {
    while (auto item = co_await from.async_receive(asio::use_awaitable)) seen[r].push_back(*item);
  };
  auto first = asio::co_spawn(runtime.executor(), drain(2, receiver), asio::use_future);
  auto second = asio::co_spawn(runtime.executor(), drain(3, receiver), asio::use_future);
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, sender = sender] {
      for (int i = 0; i < kItems; ++i) sender.try_send({s, i});
    });
  }
  { auto gone = std::move(sender); }
  // The receiving threads end only after every sender copy is destroyed, which happens when the
  // sending threads finish.
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);

  std::set<std::pair<int, int>> all;
  std::size_t total = 0;
  for (const auto& items : seen) {
    // Each sender's last index starts at -1, so its item 0 passes the order check.
    std::vector<int> last(kSenders, -1);
    for (const auto& [s, i] : items) {
      EXPECT_GT(i, last[s]) << "out of order";
      last[s] = i;
    }
    total += items.size();
    all.insert(items.begin(), items.end());
  }
  // The total counts duplicates and the set drops them, so both equal 3 × 5000 = 15000 only if no
  // item was lost or delivered twice.
  EXPECT_EQ(total, std::size_t{kSenders * kItems}) << "lost or duplicated";
  EXPECT_EQ(all.size(), std::size_t{kSenders * kItems});
}

}  // namespace

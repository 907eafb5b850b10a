// Several sources read as one stream (the object adapter's loop): everything arrives,
// in order per source; a source is read only a bounded way ahead of the reader; and
// stopping ends every source's task without taking anything more from the sources.
#include "merged_sources.hpp"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "client_runtime.hpp"
#include "corvane/queue.hpp"

namespace {

using client_test::Runtime;
using corvane::make_queue;
using corvane::MergedSources;
using corvane::QueueReceiver;
using corvane::QueueSender;
using namespace std::chrono_literals;

// A source's item: its value, or nothing once the source is closed (its last item).
using Value = std::optional<int>;
using Merged = MergedSources<Value>;

struct Source {
  Source() { std::tie(tx, rx) = make_queue<int>(); }
  QueueSender<int> tx;
  QueueReceiver<int> rx;
};

void add_all(Merged& merged, std::vector<Source>& sources) {
  for (auto& source : sources) {
    merged.add(
        [rx = source.rx]() -> asio::awaitable<Value> { co_return co_await rx.async_receive(asio::use_awaitable); },
        [](const Value& value) { return !value.has_value(); }, [](std::exception_ptr) { return Value(); });
  }
}

TEST(MergedSources, EveryItemArrivesInOrderPerSourceFromManyThreads) {
  constexpr int kItems = 5000;
  Runtime runtime(3);
  std::vector<Source> sources(4);
  Merged merged(runtime.executor());
  add_all(merged, sources);
  std::vector<std::thread> producers;
  for (auto& source : sources) {
    producers.emplace_back([tx = std::move(source.tx)]() mutable {
      for (int i = 0; i < kItems; ++i) (void)tx.try_send(i);
      tx = {};  // closed: the source's last item
    });
  }
  const auto seen = runtime.run([&]() -> asio::awaitable<std::map<std::size_t, std::vector<int>>> {
    std::map<std::size_t, std::vector<int>> by_source;
    for (std::size_t ended = 0; ended < sources.size();) {
      auto item = co_await merged.next();
      if (item.value) {
        by_source[item.source].push_back(*item.value);
      } else {
        ++ended;
      }
    }
    co_await merged.stop();
    co_return by_source;
  }());
  for (auto& producer : producers) producer.join();
  ASSERT_EQ(seen.size(), sources.size());
  for (const auto& [source, values] : seen) {
    ASSERT_EQ(values.size(), std::size_t{kItems}) << source;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(values[i], i) << source;
  }
}

TEST(MergedSources, ReadsABoundedWayAheadAndStoppingTakesNothingMore) {
  Runtime runtime;
  std::vector<Source> sources(2);
  constexpr int kQueued = 100;
  for (int i = 0; i < kQueued; ++i) (void)sources[0].tx.try_send(i);
  Merged merged(runtime.executor());
  add_all(merged, sources);
  // The first source has more than the read-ahead waiting; the second has nothing.
  const auto left_in_source = [&] { return static_cast<int>(sources[0].rx.backlog()); };
  for (int i = 0; i < 200 && left_in_source() > kQueued - static_cast<int>(Merged::kReadAhead); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(left_in_source(), kQueued - static_cast<int>(Merged::kReadAhead));

  // Taking three makes room for three more; then stop, with a task waiting in each source.
  const auto taken = runtime.run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    for (int i = 0; i < 3; ++i) values.push_back(*(co_await merged.next()).value);
    co_return values;
  }());
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
  for (int i = 0; i < 200 && left_in_source() > kQueued - static_cast<int>(Merged::kReadAhead) - 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(left_in_source(), kQueued - static_cast<int>(Merged::kReadAhead) - 3);
  // What was read ahead and not taken comes back from the stop, in order.
  const auto left = runtime.run(merged.stop(), 5s);
  ASSERT_EQ(left.size(), Merged::kReadAhead);
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].value, static_cast<int>(3 + i));
  // Nothing was taken from either source after the stop: what is sent now stays there.
  (void)sources[1].tx.try_send(7);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sources[1].rx.backlog(), 1u);
  EXPECT_EQ(left_in_source(), kQueued - static_cast<int>(Merged::kReadAhead) - 3);
}

// A read that throws ends its source with the item its `failed` makes of the exception,
// after the items read before it; the other sources go on.
TEST(MergedSources, AReadThatThrowsEndsItsSourceWithAnItemThatSaysWhy) {
  Runtime runtime;
  Source healthy;
  std::atomic<int> reads{0};
  Merged merged(runtime.executor());
  merged.add(
      [&reads]() -> asio::awaitable<Value> {
        if (++reads > 2) throw std::runtime_error("source broke");
        co_return reads.load();
      },
      [](const Value& value) { return !value.has_value(); },
      [](std::exception_ptr thrown) {
        try {
          std::rethrow_exception(thrown);
        } catch (const std::runtime_error& e) {
          return Value(std::string_view(e.what()) == "source broke" ? -1 : -2);
        }
      });
  merged.add(
      [rx = healthy.rx]() -> asio::awaitable<Value> { co_return co_await rx.async_receive(asio::use_awaitable); },
      [](const Value& value) { return !value.has_value(); }, [](std::exception_ptr) { return Value(); });
  const auto seen = runtime.run(
      [&]() -> asio::awaitable<std::vector<std::pair<std::size_t, int>>> {
        std::vector<std::pair<std::size_t, int>> values;
        for (int i = 0; i < 3; ++i) {
          auto item = co_await merged.next();
          values.emplace_back(item.source, *item.value);
        }
        (void)healthy.tx.try_send(9);
        auto item = co_await merged.next();
        values.emplace_back(item.source, *item.value);
        (void)co_await merged.stop();
        co_return values;
      }(),
      5s);
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{{0, 1}, {0, 2}, {0, -1}, {1, 9}}));
  EXPECT_EQ(reads.load(), 3);  // nothing read after the failure
}

}  // namespace

// The object adapter's way of waiting, with real clients: one pass starts a receive on
// the command queue and on every client, handles everything that completed, and starts
// afresh. Thousands of messages from several sources at once: none lost, none repeated,
// each source's order kept.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <thread>
#include <variant>

#include "ombu_bus.hpp"

namespace {

using client_test::Runtime;
using corvane::wait_any;
using ombu_bus::client_of;
using test_support::Hub;
using namespace std::chrono_literals;

struct Command {
  int thread = 0;
  int sequence = 0;
};

// What one pass may yield: a command, or one client's receive result.
struct Event {
  std::size_t source = 0;  // 0 the command queue, 1.. the clients in order
  std::variant<Command, corvane::Result<corvane::Message>> what;
};

asio::awaitable<Event> next_command(corvane::QueueReceiver<Command> commands) {
  auto command = co_await commands.async_receive(asio::use_awaitable);
  if (!command) throw std::runtime_error("command queue closed");
  co_return Event{0, *command};
}

// Nothing happens after the receive completes, so a result is never dropped here.
asio::awaitable<Event> next_message(corvane::Client& client, std::size_t source) {
  auto message = co_await client.receive();
  co_return Event{source, std::move(message)};
}

// The next sequence number expected from each source; false once one came out of turn.
struct Tally {
  std::vector<int> next_command;  // by producer thread
  std::vector<int> next_message;  // by client
  int handled = 0;
  bool in_order = true;
};

int sequence_of(const corvane::Message& message) {
  return std::stoi(std::string(message.payload.begin(), message.payload.end()));
}

asio::awaitable<Tally> serve(corvane::QueueReceiver<Command> commands, std::vector<corvane::Client*> clients,
                             int expected, int producers) {
  Tally tally;
  tally.next_command.assign(producers, 0);
  tally.next_message.assign(clients.size(), 0);
  while (tally.handled < expected && tally.in_order) {
    std::vector<asio::awaitable<Event>> operations;
    operations.push_back(next_command(commands));
    for (std::size_t i = 0; i < clients.size(); ++i) operations.push_back(next_message(*clients[i], i + 1));
    auto completed = co_await wait_any(std::move(operations));
    for (auto& done : completed) {
      ++tally.handled;
      if (auto* command = std::get_if<Command>(&done.value.what)) {
        tally.in_order &= command->sequence == tally.next_command[command->thread]++;
        continue;
      }
      auto& received = std::get<corvane::Result<corvane::Message>>(done.value.what);
      if (!received) {
        ADD_FAILURE() << received.error().text();
        tally.in_order = false;
        continue;
      }
      if (received->topic.starts_with("sync/")) {
        --tally.handled;
        continue;
      }
      tally.in_order &= sequence_of(*received) == tally.next_message[done.value.source - 1]++;
    }
  }
  co_return tally;
}

// A hub slower than the publishers (as under a sanitizer) fills the send queue and the
// publish times out with EAGAIN, the message unsent: wait a moment and send it again.
asio::awaitable<void> publish_numbered(corvane::Client& publisher, std::string topic, int count) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < count;) {
    auto message = ombu_bus::text_message(topic, std::to_string(i));
    const auto sent = co_await publisher.publish(std::move(message));
    if (sent) {
      ++i;
    } else if (sent.error().lower_code() == EAGAIN) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    } else {
      ADD_FAILURE() << sent.error().text();
      co_return;
    }
  }
}

TEST(OmbuWaitAny, CommandsAndMessagesFromEverySourceAllArriveInOrder) {
  constexpr int kMessagesPerClient = 1500;
  constexpr int kProducers = 3;
  constexpr int kCommandsPerProducer = 1500;
  Hub hub;
  Runtime runtime(2);
  auto publisher = client_of(hub);
  std::vector<std::unique_ptr<corvane::ombu::OmbuClient>> clients;
  std::vector<corvane::Client*> sources;
  for (const char* prefix : {"w/a/#", "w/b/#", "w/c/#"}) {
    clients.push_back(client_of(hub));
    EXPECT_TRUE(runtime.run(clients.back()->subscribe(prefix)));
    EXPECT_TRUE(runtime.run(clients.back()->subscribe("sync/#")));
    runtime.run(ombu_bus::sync(*publisher, *clients.back()));
    sources.push_back(clients.back().get());
  }
  auto [commands, command_receiver] = corvane::make_queue<Command>();

  const int expected = kMessagesPerClient * 3 + kProducers * kCommandsPerProducer;
  auto served =
      asio::co_spawn(runtime.executor(), serve(command_receiver, sources, expected, kProducers), asio::use_future);
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([t, commands = commands] {
      for (int i = 0; i < kCommandsPerProducer; ++i) commands.try_send({t, i});
    });
  }
  std::vector<std::future<void>> publishing;
  for (const char* topic : {"w/a/x", "w/b/x", "w/c/x"}) {
    publishing.push_back(
        asio::co_spawn(runtime.executor(), publish_numbered(*publisher, topic, kMessagesPerClient), asio::use_future));
  }
  for (auto& producer : producers) producer.join();
  for (auto& done : publishing) ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready) << "messages were lost";
  const auto tally = served.get();
  EXPECT_TRUE(tally.in_order) << "a message was repeated or reordered";
  EXPECT_EQ(tally.handled, expected);
  for (int t = 0; t < kProducers; ++t) EXPECT_EQ(tally.next_command[t], kCommandsPerProducer);
  for (const auto next : tally.next_message) EXPECT_EQ(next, kMessagesPerClient);
}

}  // namespace

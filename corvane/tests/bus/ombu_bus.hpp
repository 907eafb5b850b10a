#pragma once
// Ombu clients on a real stand-in hub, and the one step that every hub test needs: a
// subscription takes effect at the hub a moment after it is made, so probe until one
// arrives, then drain what is in flight.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../client_runtime.hpp"
#include "corvane/ombu/client.hpp"
#include "test_support/hub.hpp"

namespace ombu_bus {

using corvane::Client;
using corvane::Message;
using corvane::ombu::OmbuClient;
using namespace std::chrono_literals;

inline constexpr std::string_view kSyncTopic = "sync/probe";
inline constexpr std::string_view kEndTopic = "sync/end";

inline std::unique_ptr<OmbuClient> client_of(const test_support::Hub& hub) {
  auto client = OmbuClient::from_uris(hub.push_uri(), hub.sub_uri());
  if (!client) throw std::runtime_error(client.error().text());
  return std::move(*client);
}

inline Message text_message(std::string topic, std::string_view text) {
  return Message(std::move(topic), corvane::Bytes(text.begin(), text.end()));
}

// Publishes the end marker and returns the topics that `to` received before it, leaving
// out probes. Everything `from` published earlier has arrived by then (one path, in order).
inline asio::awaitable<std::vector<std::string>> topics_until_end(Client& from, Client& to) {
  // Awaited results go into named variables: GCC 12 mishandles some temporaries around co_await.
  auto end = text_message(std::string(kEndTopic), "");
  const auto published = co_await from.publish(std::move(end));
  EXPECT_TRUE(published) << published.error().text();
  std::vector<std::string> topics;
  while (true) {
    auto next = co_await client_test::receive_within(to, 10s);
    if (!next || !*next) {
      ADD_FAILURE() << "the end marker did not arrive";
      co_return topics;
    }
    if ((*next)->topic == kEndTopic) co_return topics;
    if ((*next)->topic != kSyncTopic) topics.push_back((*next)->topic);
  }
}

// Returns once what `from` publishes on "sync/..." reaches `to`, which must already have
// asked for it (a "sync/#" or wider subscription), with nothing left in flight.
inline asio::awaitable<void> sync(Client& from, Client& to) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto probe = text_message(std::string(kSyncTopic), "");
    const auto published = co_await from.publish(std::move(probe));
    EXPECT_TRUE(published) << published.error().text();
    const auto arrived = co_await client_test::receive_within(to, 50ms);
    if (arrived) {
      (void)co_await topics_until_end(from, to);
      co_return;
    }
  }
  ADD_FAILURE() << "the subscription never took effect";
}

}  // namespace ombu_bus

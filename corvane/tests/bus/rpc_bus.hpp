#pragma once
// An object adapter running over ombu clients on a real stand-in hub, and peers that
// call it the way any process on the machine would: a request on a topic under
// "requests", a reply-to of their own and a correlation id.

// GCC 12 pairs Asio's coroutine-frame operator delete with the global operator new that
// its recycling allocator calls once the frames are inlined: a false alarm, silenced for
// every test that includes this (see cmake/toolchain.cmake).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/obj_adapter.hpp"
#include "ombu_bus.hpp"

namespace rpc_bus {

using corvane::Attributes;
using corvane::Bytes;
using corvane::Message;
using namespace std::chrono_literals;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `adapter.run()` on the runtime's threads, from construction until stop().
class RunningAdapter {
 public:
  RunningAdapter(client_test::Runtime& runtime, corvane::ObjAdapter& adapter)
      : publisher_(adapter.publisher()), result_(asio::co_spawn(runtime.executor(), adapter.run(), asio::use_future)) {}
  ~RunningAdapter() {
    if (result_.valid()) (void)stop();
  }
  RunningAdapter(const RunningAdapter&) = delete;
  RunningAdapter& operator=(const RunningAdapter&) = delete;

  // The result of run once it ended by itself, or nothing while it runs.
  std::optional<corvane::Result<void>> ended(std::chrono::milliseconds within) {
    if (result_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  // Queues a shutdown command and returns the result of run (bounded).
  corvane::Result<void> stop() {
    EXPECT_TRUE(publisher_.send(corvane::command::Shutdown{}));
    auto result = ended(30s);
    if (!result) throw std::runtime_error("the adapter did not stop");
    return std::move(*result);
  }
  [[nodiscard]] corvane::ServicePublisher& publisher() { return publisher_; }

 private:
  corvane::ServicePublisher publisher_;
  std::future<corvane::Result<void>> result_;
};

// A process calling the adapter: its own client on the hub, replies on replies/<name>.
class Peer {
 public:
  Peer(const test_support::Hub& hub, client_test::Runtime& runtime, std::string name)
      : runtime_(runtime), client_(ombu_bus::client_of(hub)), name_(std::move(name)) {
    // A prefix on this transport: also what would go to replies/<name>/...
    EXPECT_TRUE(runtime_.run(client_->subscribe(reply_topic())));
  }

  [[nodiscard]] std::string reply_topic() const { return "replies/" + name_; }
  [[nodiscard]] corvane::Client& client() { return *client_; }

  // Attributes of a request with this peer's reply-to and a fresh correlation id.
  Attributes request_attributes(std::string content_type = "application/json") {
    auto attr = Attributes::with_content_type(content_type);
    attr.reply_to = reply_topic();
    attr.correlation_id = name_ + "-" + std::to_string(++sent_);
    return attr;
  }

  // Sends the message as it stands; returns its correlation id ("" when it has none).
  std::string send(Message request) {
    auto id = request.attr.correlation_id.value_or("");
    const auto sent = runtime_.run(client_->publish(std::move(request)));
    EXPECT_TRUE(sent) << sent.error().text();
    return id;
  }
  std::string send(std::string topic, std::string_view payload = "", std::string content_type = "application/json") {
    return send(Message(std::move(topic), bytes(payload), request_attributes(std::move(content_type))));
  }

  // The reply with this correlation id; replies to other ids that come first are kept
  // in `others`. Nothing after `timeout`.
  std::optional<Message> reply(const std::string& correlation_id, std::chrono::milliseconds timeout = 10s) {
    if (auto kept = others_.extract(correlation_id)) return std::move(kept.mapped());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto next = runtime_.run(client_test::receive_within(*client_, std::max(left, 1ms)), left + 10s);
      if (!next) return std::nullopt;
      if (!*next) {
        ADD_FAILURE() << next->error().text();
        return std::nullopt;
      }
      auto id = (*next)->attr.correlation_id.value_or("");
      if (id == correlation_id) return std::move(**next);
      if (!id.starts_with("probe")) {
        ++kept_aside_;
        others_.emplace(std::move(id), std::move(**next));
      }
    }
    return std::nullopt;
  }

  std::optional<Message> call(std::string topic, std::string_view payload = "",
                              std::string content_type = "application/json") {
    return reply(send(std::move(topic), payload, std::move(content_type)));
  }

  // Calls `topic` until a reply comes back: both subscriptions have then reached the
  // hub. Replies to earlier probes that come later are ignored.
  void wait_until_served(const std::string& topic) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto attr = request_attributes();
      attr.correlation_id = "probe-" + std::to_string(attempt);
      const auto id = send(Message(topic, Bytes{}, attr));
      if (reply(id, 50ms)) return;
    }
    FAIL() << "the adapter never answered on " << topic;
  }

  // Replies that came for other correlation ids, by id.
  [[nodiscard]] const std::map<std::string, Message>& others() const { return others_; }
  // How many replies came before a reply that was asked for earlier.
  [[nodiscard]] std::size_t kept_aside() const { return kept_aside_; }

 private:
  client_test::Runtime& runtime_;
  std::unique_ptr<corvane::ombu::OmbuClient> client_;
  std::string name_;
  int sent_ = 0;
  std::map<std::string, Message> others_;
  std::size_t kept_aside_ = 0;
};

inline std::string text_of(const Message& message) {
  return std::string(message.payload.begin(), message.payload.end());
}

}  // namespace rpc_bus

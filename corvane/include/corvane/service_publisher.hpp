#pragma once
// How any thread hands messages and commands to an object adapter's loop: the adapter's
// unbounded, multi-producer command queue, whose one consumer is the loop (see
// corvane/obj_adapter.hpp). Queuing never waits and never blocks, so threads outside
// the runtime (the USB monitor's, the signal handler's) may publish.

#include <string>
#include <utility>
#include <variant>

#include "corvane/message.hpp"
#include "corvane/publisher.hpp"
#include "corvane/queue.hpp"
#include "corvane/semver.hpp"
#include "corvane/skel.hpp"
#include "corvane/stop_signal.hpp"

namespace corvane {

namespace command {

// Ends the adapter's loop with success.
struct Shutdown {};
// Publish the message on every client of the adapter, in client order.
struct Publish {
  Message message;
};
struct Register {
  std::string name;
  std::string id;
  OwnedSkel skel;
};
struct Deregister {
  SemVer version;
  std::string name;
  std::string id;
};
// The two with a reply are refused by the adapter: the reply channel closes unanswered.
struct RegisterWithReply {
  std::string name;
  std::string id;
  OwnedAsyncSkel skel;
  QueueSender<Result<void>> reply;
};
struct DeregisterWithReply {
  SemVer version;
  std::string name;
  std::string id;
  QueueSender<OwnedAsyncSkel> reply;
};

}  // namespace command

using Command = std::variant<command::Shutdown, command::Publish, command::Register, command::Deregister,
                             command::RegisterWithReply, command::DeregisterWithReply>;
using CommandSender = QueueSender<Command>;
using CommandReceiver = QueueReceiver<Command>;

// Copyable: each copy holds its own handle on the same queue and its own content type,
// and may go to another thread. Holds no lock of its own.
class ServicePublisher final : public Publisher {
 public:
  // `stop`: the signal that request_stop raises (the adapter's own; none given, one
  // that nobody watches).
  [[nodiscard]] static ServicePublisher with_content_type(CommandSender sender, std::string content_type, bool retain,
                                                          StopSignal stop = {}) {
    return ServicePublisher(std::move(sender), std::move(content_type), retain, std::move(stop));
  }

  // The content type of the events the service publishes.
  [[nodiscard]] const std::string& content_type() const { return content_type_; }
  // Whether the service marks its events as retained ("x-mqtt-retain").
  [[nodiscard]] bool retain() const { return retain_; }

  // Queues a publish command without waiting. ChannelError once the adapter has dropped
  // its end of the queue; the message is dropped then. Messages one thread queues reach
  // the adapter in that order. Any thread.
  [[nodiscard]] Result<void> publish_msg(Message message) override {
    return send(command::Publish{std::move(message)});
  }
  // Any other command, on the same terms.
  [[nodiscard]] Result<void> send(Command command) const {
    if (!sender_.try_send(std::move(command))) return std::unexpected(Error::channel_error());
    return {};
  }
  // As send, ahead of every command already queued.
  [[nodiscard]] Result<void> send_first(Command command) const {
    if (!sender_.try_send_first(std::move(command))) return std::unexpected(Error::channel_error());
    return {};
  }
  // Asks the adapter to stop: raises its stop signal, which the adapter notices at once
  // (even during start-up), and queues a shutdown command behind every command already
  // queued, so that what was queued before the request goes out first. ChannelError
  // once the adapter has dropped its end of the queue. Never waits; any thread.
  [[nodiscard]] Result<void> request_stop() const {
    stop_.request();
    return send(command::Shutdown{});
  }

 private:
  ServicePublisher(CommandSender sender, std::string content_type, bool retain, StopSignal stop)
      : sender_(std::move(sender)), content_type_(std::move(content_type)), retain_(retain), stop_(std::move(stop)) {}
  CommandSender sender_;
  std::string content_type_;
  bool retain_;
  StopSignal stop_;
};

}  // namespace corvane

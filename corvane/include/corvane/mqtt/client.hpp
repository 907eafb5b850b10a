#pragma once
// The "mqtt" transport: a Client over the Paho C library's asynchronous API
// (MQTTAsync), with OpenSSL for TLS. Log target "corvane::mqtt::client".
//
// Requests (connect, publish, subscribe, unsubscribe, disconnect) hand the library a
// completion token; the library's success or failure callback completes it on one of
// its own threads, and the awaiting coroutine resumes on its own executor. Arriving
// messages and the end of a connection go into one stream of at most 512 raw items:
// when it is full an arriving message is dropped with a warning, but the end marker of
// a lost connection is always queued, after the messages already there, so a reader
// never waits forever on a dead connection. Each connection ends once, with one marker:
// a late loss report of an older connection never ends a newer one.
//
// After every successful connect the client sets TCP_NODELAY on its socket to the
// broker (the broker's name is looked up on Asio's resolver thread, never on a runtime
// thread): the library never does, and with Nagle's algorithm every request/reply over
// the broker waits for a delayed ACK.
//
// The client never reconnects by itself; after a loss every request fails with Mqtt
// until connect or reconnect succeeds. Destroying it releases the library handle; the
// stream then closes, which ends every consumer task once it has drained.
//
// Callers: every operation may be called from any thread, the asynchronous ones from
// coroutines on the runtime, several at once. Abandoning (cancelling) an asynchronous
// operation stops only the wait: a request already handed to the library goes on and
// its outcome is dropped. Every library failure is Mqtt with the library's text; where
// the broker refused, the text carries its reason: "Not authorized (reason code 0x87)"
// at MQTT 5, "Connection refused: bad user name or password (return code 4)" for an
// MQTT 3.1.1 CONNACK.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/client.hpp"
#include "corvane/mqtt/config.hpp"

namespace corvane::mqtt {

inline constexpr std::string_view kProtocol = "mqtt";
// Room in the stream of raw inbound items.
inline constexpr std::size_t kStreamCapacity = 512;

// The shared filter rewrite ("." to "/", then "*" to "+").
[[nodiscard]] std::string to_mqtt_filter(std::string_view filter);

class MqttClient final : public Client {
 public:
  // Builds an unconnected client and logs its printed configuration at debug level.
  // Fails with Mqtt "nul byte found in provided data at position: <n> (<key>)" when the
  // URI, client id, user name, password or last-will topic holds a NUL (the library
  // would cut it there), with UnsupportedFeature for a unix:// URI (this MQTT library
  // has no Unix socket transport), with Mqtt when the library refuses the URI's scheme
  // or the TLS settings, with BadUrl for a malformed URI (see parse_broker_uri:
  // "tcp://exa mple:1883", "tcp://[::1", a port out of range), and with the mapping's
  // error for a last will that does not map (Mqtt "Bad QoS" above 2). Secure URIs (ssl,
  // mqtts, wss) without TLS settings get the library's defaults with the broker's
  // certificate and host name verified.
  [[nodiscard]] static Result<std::unique_ptr<MqttClient>> from_config(Config config);
  // Destroys the library handle.
  // Requests the broker had not answered go with it: an operation still awaiting one
  // completes with ChannelError.
  ~MqttClient() override;

  [[nodiscard]] std::string_view protocol() const override { return kProtocol; }
  [[nodiscard]] std::string fixup_topic(std::string_view topic) const override;
  [[nodiscard]] std::string fixup_filter(std::string_view filter) const override;

  // Connect with the stored options and complete when the broker accepted or refused
  // (Mqtt with the library's reason, or "Connection refused: " and the broker's). A "tls://" URI without TLS settings
  // is refused at once with Mqtt "Missing SSL/TLS options". Cancelling stops the wait
  // only; the attempt goes on and its outcome is dropped.
  asio::awaitable<Result<void>> connect() override;
  // The same with the options of the last connect.
  asio::awaitable<Result<void>> reconnect() override;
  // A clean disconnect (no last will); the client can connect again later. Mqtt when
  // not connected.
  asio::awaitable<Result<void>> disconnect() override;
  asio::awaitable<bool> is_connected() override;
  // Maps the message by the protocol level of the last connect (MQTT 5 properties at
  // level 5, the envelope otherwise) and completes when the library reports the
  // publication complete: written out for QoS 0, PUBACK for 1, PUBCOMP for 2. While
  // disconnected it fails with Mqtt at once and nothing is queued. Refused when this
  // one message cannot go out while the connection stays usable: the broker's
  // acknowledgement carries a reason code of 0x80 or more (MQTT 5: an access rule, a
  // `$` topic), the message does not map, a topic, property or the whole packet is over
  // the protocol's limits (checked before the library sees it), or the library refuses
  // its structure, UTF-8, topic or QoS. Every other failure (Mqtt) is the transport's.
  // Once handed to the library, cancelling does not withdraw the message.
  asio::awaitable<Result<void>> publish(Message message) override;
  // MQTT 5: the Receive Maximum of the broker's CONNACK (65,535 when it announced none).
  // MQTT 3.1.1 has no such limit; kMqtt3PublishLimit is what a broker with default
  // settings was measured to take without stalling (bench/broker_limit_bench).
  [[nodiscard]] std::size_t publish_limit() const override;
  static constexpr std::size_t kMqtt3PublishLimit = 64;
  // QoS 1; at level 5 with No Local, so the client never receives its own messages.
  // Completes on the broker's answer; a refused subscription is Mqtt "Subscription
  // refused: " with the broker's reason code.
  asio::awaitable<Result<void>> subscribe(std::string filter) override;
  // One request for the whole list.
  asio::awaitable<Result<void>> subscribe_many(std::vector<std::string> filters) override;
  // Completes on the broker's answer; a refusal (MQTT 5) is Mqtt "Unsubscription
  // refused: " with the broker's reason code.
  asio::awaitable<Result<void>> unsubscribe(std::string filter) override;
  // Spawns a consumer task on the caller's executor that maps each raw item into an
  // unbounded queue and returns that queue's receiver. A message that does not map is
  // logged at warning level and skipped; once the receiver is dropped, each item is
  // logged and dropped. The task ends when the client is gone and the stream drained.
  // Never fails.
  asio::awaitable<Result<ConsumingReceiver>> start_consuming() override;
  // The next message, its mapping error, Disconnected for the end of a connection, or
  // ChannelError once the stream is closed and empty. Cancelled, it takes nothing.
  asio::awaitable<Result<Message>> receive() override;
  // As receive without waiting; the end of a connection is consumed and reads as
  // nothing waiting.
  [[nodiscard]] Result<std::optional<Message>> try_receive() override;

 private:
  struct Impl;
  explicit MqttClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::mqtt

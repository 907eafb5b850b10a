#pragma once
// Thin owners over the Paho C library's structures, and the conversions between them
// and ours: errors, MQTT 5 properties, TLS options. Private to the MQTT client.

#include <MQTTAsync.h>

#include <optional>
#include <string>

#include "corvane/error.hpp"
#include "corvane/mqtt/config.hpp"
#include "corvane/mqtt/mapping.hpp"

namespace corvane::mqtt {

// The Mqtt kind for a library return code, with the library's text or the failure's
// own message when it gave one.
[[nodiscard]] Error paho_error(int code, const char* message = nullptr);
// What connect answers for a secure URI when no TLS options were set.
[[nodiscard]] Error missing_tls_options_error();

// The broker's words for an MQTT 5 reason code, with the code: "Not authorized (reason
// code 0x87)".
[[nodiscard]] std::string reason_text(int reason_code);
// Why the broker refused a connection, from its CONNACK: the MQTT 5 reason code or the
// MQTT 3.1.1 return code, e.g. "Connection refused: bad user name or password (return
// code 4)". A "not authorized" says that a bad user name or password reads so too.
[[nodiscard]] std::string connect_refused_text(int code, bool v5);
// What a publish that the library would not take comes to: Refused for the failures
// that concern the message itself (bad UTF-8, topic, structure or QoS), Mqtt for the
// rest (disconnected, buffers full, ...).
[[nodiscard]] Error publish_not_taken(int code);
// Any failure of building or checking an outgoing message, as a refusal of that message
// with the same text.
[[nodiscard]] Error as_refusal(const Error& error);

// The largest remaining length of an MQTT packet (the variable byte integer's range).
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
// The largest string, binary value or topic: every length on the wire is two bytes.
inline constexpr std::size_t kMaxFieldLength = 65'535;

// A text handed to the library as a C string must hold no NUL, which would cut it short
// silently: Mqtt "nul byte found in provided data at position: <n> (<what>)".
[[nodiscard]] Result<void> check_no_nul(std::string_view what, std::string_view text);

// Owns an MQTTProperties list; moves, never copies.
class PahoProperties {
 public:
  PahoProperties() = default;
  ~PahoProperties() { MQTTProperties_free(&props_); }
  PahoProperties(PahoProperties&& other) noexcept : props_(other.props_) { other.props_ = MQTTProperties_initializer; }
  PahoProperties& operator=(PahoProperties&& other) noexcept {
    std::swap(props_, other.props_);
    return *this;
  }
  PahoProperties(const PahoProperties&) = delete;
  PahoProperties& operator=(const PahoProperties&) = delete;

  [[nodiscard]] MQTTProperties* get() { return &props_; }
  // The bytes the list takes on the wire, its length prefix included.
  [[nodiscard]] std::size_t wire_size() const {
    const auto length = static_cast<std::size_t>(props_.length);
    const std::size_t prefix = length < 128 ? 1 : length < 16'384 ? 2 : length < 2'097'152 ? 3 : 4;
    return prefix + length;
  }

 private:
  MQTTProperties props_ = MQTTProperties_initializer;
};

// Our properties as the library's, in order; a value over the protocol's length limit is
// Refused with the property's name, one the library refuses Mqtt.
[[nodiscard]] Result<PahoProperties> to_paho(const Properties& properties);
// The library's properties as ours, in order; number-valued ones as numbers, texts,
// binary data and pairs as such.
[[nodiscard]] Properties from_paho(const MQTTProperties& properties);

// TLS options with the texts they point to. Not movable: the library's structure points
// into this object.
class SslOptions {
 public:
  SslOptions();
  SslOptions(const SslOptions&) = delete;
  SslOptions& operator=(const SslOptions&) = delete;

  // From the configuration, in the order of its keys; a text holding a NUL character
  // is Mqtt and stops the conversion. The broker's host name is verified unless
  // `verify` is false.
  [[nodiscard]] Result<void> apply(const SslConfig& config);
  // The library's defaults for a secure URI without settings: the broker's
  // certificate and host name verified.
  void apply_secure_defaults();

  [[nodiscard]] const MQTTAsync_SSLOptions& native() const { return options_; }

 private:
  [[nodiscard]] Result<void> set_text(std::string_view key, const std::optional<std::string>& value,
                                      std::string& storage, const char*& field);

  MQTTAsync_SSLOptions options_ = MQTTAsync_SSLOptions_initializer;
  std::string trust_store_;
  std::string key_store_;
  std::string private_key_;
  std::string private_key_password_;
  std::string enabled_cipher_suites_;
  std::string ca_path_;
};

}  // namespace corvane::mqtt

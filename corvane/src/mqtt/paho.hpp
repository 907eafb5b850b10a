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

 private:
  MQTTProperties props_ = MQTTProperties_initializer;
};

// Our properties as the library's, in order; a property the library refuses is Mqtt.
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

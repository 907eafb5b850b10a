#pragma once
// The settings of one MQTT client, read from the "mqtt" section of the client
// configuration (TOML or JSON) and completed from the command line.
//
// Only uri, version, client_id, user_name, password, persistence, lwt and ssl steer
// the client; enabled steers the client set-up. serialization, queue_size, qos and
// sub_qos are read, defaulted and printed, and nothing else consults them.
//
// Printed forms (to_string) are compact JSON with secrets shown as "*****"; they are
// what the client writes to its debug log.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/attributes.hpp"
#include "corvane/message.hpp"

namespace corvane::mqtt {

// Where the MQTT library keeps in-flight messages: File is its file persistence in the
// process's current directory.
enum class Persistence : std::uint8_t { File, None };

// The encoding of the MQTT 3.1.1 envelope; the envelope is always MessagePack.
enum class MqttV3Serialization : std::uint8_t { Auto, MsgPack, Json };

// The last-will message.
struct LwtMessageConfig {
  std::string topic;
  Bytes payload;
  std::uint32_t qos = 1;

  friend bool operator==(const LwtMessageConfig&, const LwtMessageConfig&) = default;
};

// TLS settings; an absent key leaves the TLS library's default, except `verify`: with
// TLS in use the broker's host name is checked unless verify is false.
struct SslConfig {
  std::optional<std::string> trust_store;
  std::optional<std::string> key_store;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_password;
  std::optional<std::string> enabled_cipher_suites;
  std::optional<bool> enable_server_cert_auth;
  std::optional<bool> verify;
  std::optional<std::string> ca_path;
  std::optional<bool> disable_default_trust_store;

  friend bool operator==(const SslConfig&, const SslConfig&) = default;
};

// "tcp://localhost:1883"
[[nodiscard]] std::string dflt_uri();

struct Config {
  bool enabled = true;
  std::string uri = dflt_uri();
  // 3 (MQTT 3.1), 4 (3.1.1) or 5; any other value lets the library choose.
  std::uint32_t version = 5;
  std::string client_id;
  std::optional<std::string> user_name;
  std::optional<std::string> password;
  Persistence persistence = Persistence::None;
  MqttV3Serialization serialization = MqttV3Serialization::MsgPack;
  std::uint64_t queue_size = 512;
  std::uint32_t qos = 1;
  std::vector<std::uint32_t> sub_qos;
  std::optional<LwtMessageConfig> lwt;
  std::optional<SslConfig> ssl;

  friend bool operator==(const Config&, const Config&) = default;
};

// Compact JSON, members in declaration order; the password and the key pass phrase as
// "*****". The default Config prints as
// {"enabled":true,"uri":"tcp://localhost:1883","version":5,"client_id":"","persistence":"None",
//  "serialization":"MsgPack","queue_size":512,"qos":1,"sub_qos":[],"lwt":null}
[[nodiscard]] std::string to_string(const Config& config);
// Only the keys present; {} when none is.
[[nodiscard]] std::string to_string(const SslConfig& ssl);

// Reading from a section of a configuration file, as a value tree (a TOML table is
// converted first). Unknown keys are ignored; a value of the wrong type, a missing
// last-will topic or payload, or an unknown enumeration spelling fails with the
// reader's message naming the key or the text. The caller wraps that message in the
// error kind of its file format.
[[nodiscard]] std::expected<Config, std::string> read_config(const Value& section);

}  // namespace corvane::mqtt

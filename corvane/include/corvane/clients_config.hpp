#pragma once
// Which bus clients a program wants: an optional MQTT client with its settings and an
// optional local-bus client, read from a TOML or JSON file ("corvane-clients.toml",
// found by the configuration search, or a file named on the command line).
//
// TOML: the tables [mqtt] (with [mqtt.ssl] and [mqtt.lwt]) and [ombu] (enabled).
// JSON: an object with the members "mqtt" and "ombu"; null counts as absent. Keys of
// other programs are ignored; a key given twice is an error of the reader.

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/error.hpp"
#include "corvane/mqtt/config.hpp"

namespace corvane::config {

// The local-bus section: a client is built only when present and enabled.
struct OmbuConfig {
  bool enabled = true;

  friend bool operator==(const OmbuConfig&, const OmbuConfig&) = default;
};

struct Config {
  std::optional<mqtt::Config> mqtt;
  std::optional<OmbuConfig> ombu;
  // Set by the client set-up when it had to supply a default client; never in a file.
  bool defaulted = false;

  // Reads one file: "toml" extension as TOML (TomlDecode), "json" as JSON (Json), any
  // other as text (below). A file that cannot be read or is not UTF-8 is Io.
  [[nodiscard]] static Result<Config> from_file(const std::filesystem::path& path);
  // TOML first, then JSON; when both fail, the TOML reader's error (TomlDecode).
  [[nodiscard]] static Result<Config> from_text(std::string_view text);
  [[nodiscard]] static Result<Config> from_toml(std::string_view text);
  [[nodiscard]] static Result<Config> from_json(std::string_view text);
  // "corvane-clients.toml" found for the application "corvane"; the default Config
  // (both sections absent) when there is none, the file's error when it is broken.
  [[nodiscard]] static Result<Config> system_config();

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace corvane::config

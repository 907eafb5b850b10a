// The client configuration file, read as TOML, as JSON and as a file of unknown kind.
// Properties: no reader crashes; the TOML reader fails only with TomlDecode, the JSON
// reader only with Json; the text reader gives the TOML reading when there is one, else
// the JSON reading, else the TOML reader's error; and what any of them reads prints an
// MQTT section (compact JSON) that reads back as the same section, secrets masked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fuzz_check.hpp"
#include "corvane/clients_config.hpp"

namespace {

using corvane::config::Config;

constexpr std::string_view kMasked = "*****";

// What the printed form of the section holds: every setting, secrets as the mask.
corvane::mqtt::Config masked(corvane::mqtt::Config mqtt) {
  if (mqtt.password) mqtt.password = std::string(kMasked);
  if (mqtt.ssl && mqtt.ssl->private_key_password) mqtt.ssl->private_key_password = std::string(kMasked);
  return mqtt;
}

void check_printed(const Config& config) {
  if (!config.mqtt) return;
  const auto printed = "{\"mqtt\":" + corvane::mqtt::to_string(*config.mqtt) + "}";
  const auto again = Config::from_json(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->mqtt == masked(*config.mqtt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto toml = Config::from_toml(text);
  const auto json = Config::from_json(text);
  const auto either = Config::from_text(text);
  if (toml) {
    check_printed(*toml);
    FUZZ_CHECK(either == toml);
  } else {
    FUZZ_CHECK(toml.error().kind() == corvane::ErrorKind::TomlDecode);
  }
  if (json) {
    check_printed(*json);
    if (!toml) FUZZ_CHECK(either == json);
  } else {
    FUZZ_CHECK(json.error().kind() == corvane::ErrorKind::Json);
    if (!toml) FUZZ_CHECK(either == toml);
  }
  return 0;
}

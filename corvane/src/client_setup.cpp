/*
 * Builds the client configuration from the command line, environment variables and config files,
 * then creates the clients it enables. get_config_from_args layers the sources: an explicit
 * --config file, then the system config for each section the file left absent, then protocol
 * flags. URI, client ID and credentials come next, from options or, with --env, VELNA_ environment
 * variables. When nothing enables a client, MQTT is enabled and the config marked defaulted;
 * get_hal_config_from_args uses that mark to add an ombu client.
 */
#include "corvane/client_setup.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "corvane/cli.hpp"
#include "corvane/mqtt/client.hpp"
#include "corvane/ombu/client.hpp"

namespace corvane::cli {
namespace {

constexpr std::string_view kTarget = "corvane::cli";

// An environment variable that is set and holds UTF-8 text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is unset or not valid UTF-8 counts as absent.
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The command line's value, else (with --env) the variable's.
std::optional<std::string> setting(const CLI::App& matches, std::string_view option, const char* variable) {
  // The command line wins over the environment, and without --env the environment is never read.
  if (auto given = value(matches, option)) return given;
  if (flag(matches, "--env")) return env_text(variable);
  return std::nullopt;
}

bool wants_client(const config::Config& config) {
  return (config.mqtt && config.mqtt->enabled) || (config.ombu && config.ombu->enabled);
}

// The MQTT section, enabled, with the protocol level the first given flag asks for.
void apply_mqtt_flags(const CLI::App& matches, config::Config& config) {
  std::optional<std::uint32_t> version;
  // --mqttv5 takes precedence over --mqttv3, which maps to protocol level 4; either enables MQTT
  // even without --mqtt.
  if (flag(matches, "--mqttv5")) {
    version = 5;
  } else if (flag(matches, "--mqttv3")) {
    version = 4;
  } else if (!flag(matches, "--mqtt")) {
    return;
  }
  // A new section is made only when none exists, so file settings other than version and enabled
  // survive.
  if (!config.mqtt) config.mqtt = mqtt::Config{};
  if (version) config.mqtt->version = *version;
  config.mqtt->enabled = true;
}

void apply_mqtt_settings(const CLI::App& matches, mqtt::Config& mqtt) {
  if (auto uri = setting(matches, "--uri", "VELNA_MQTT_URI")) mqtt.uri = std::move(*uri);
  if (auto client_id = value(matches, "--client-id")) {
    logging::debug(kTarget, "Setting cfg MQTT client ID to: {}", *client_id);
    mqtt.client_id = std::move(*client_id);
  }
  if (auto user = setting(matches, "--user", "VELNA_MQTT_USERNAME")) mqtt.user_name = std::move(*user);
  if (auto password = setting(matches, "--password", "VELNA_MQTT_PASSWORD")) mqtt.password = std::move(*password);
}

}  // namespace

Result<config::Config> get_config_from_args(const CLI::App& matches) {
  config::Config config;
  if (const auto file = value(matches, "--config")) {
    auto read = config::Config::from_file(*file);
    if (!read) return std::unexpected(std::move(read.error()));
    config = std::move(*read);
  }
  auto system = config::Config::system_config();
  if (!system) return std::unexpected(std::move(system.error()));
  if (!config.mqtt) config.mqtt = std::move(system->mqtt);
  if (!config.ombu) config.ombu = system->ombu;

  apply_mqtt_flags(matches, config);
  // --ombu replaces the whole ombu section with an enabled default.
  if (flag(matches, "--ombu")) config.ombu = config::OmbuConfig{true};
  if (!wants_client(config)) {
    logging::debug(kTarget, "Configuring a default MQTT client");
    if (!config.mqtt) config.mqtt = mqtt::Config{};
    config.mqtt->enabled = true;
    config.defaulted = true;
  }
  // This runs after defaulting, so the default MQTT client also gets the URI and credentials.
  if (config.mqtt) apply_mqtt_settings(matches, *config.mqtt);
  return config;
}

Result<config::Config> get_hal_config_from_args(const CLI::App& matches) {
  auto config = get_config_from_args(matches);
  // A default ombu client is added only to a defaulted config with no ombu section at all; errors
  // pass through unchanged.
  if (config && config->defaulted && !config->ombu) {
    logging::debug(kTarget, "Adding a default ombu client to config");
    config->ombu = config::OmbuConfig{true};
  }
  return config;
}

Result<ClientList> get_clients_from_config(config::Config config) {
  ClientList clients;
  // The MQTT client is built first, and any failure returns the error and drops clients already
  // built.
  if (config.mqtt && config.mqtt->enabled) {
    logging::debug(kTarget, "Adding an MQTT client");
    auto client = mqtt::MqttClient::from_config(std::move(*config.mqtt));
    if (!client) return std::unexpected(std::move(client.error()));
    clients.push_back(std::move(*client));
  }
  if (config.ombu && config.ombu->enabled) {
    logging::debug(kTarget, "Adding a ombu client");
    auto client = ombu::OmbuClient::create();
    if (!client) return std::unexpected(std::move(client.error()));
    clients.push_back(std::move(*client));
  }
  return clients;
}

Result<ClientList> get_edge_hal_clients(const CLI::App& matches) {
  auto config = get_hal_config_from_args(matches);
  if (!config) return std::unexpected(std::move(config.error()));
  return get_clients_from_config(std::move(*config));
}

}  // namespace corvane::cli

#pragma once
// The bus clients a program serves on, from its parsed common command line, the client
// configuration files and the environment. A program always gets at least one client:
// with no choice made anywhere, an MQTT client for a broker on this machine and a
// local-bus client.
//
// With --env, VELNA_MQTT_URI, VELNA_MQTT_USERNAME and VELNA_MQTT_PASSWORD fill in what
// the command line leaves out (unset or non-UTF-8 values are ignored). Debug lines go
// to the target "corvane::cli"; the password is never logged.

#include <CLI/CLI.hpp>

#include "corvane/client.hpp"
#include "corvane/clients_config.hpp"

namespace corvane::cli {

// The --config file (when given) with the system client file's sections filling what
// it lacks, then the flags and values of the command line. Fails with the readers'
// errors (Io, TomlDecode, Json), also when only the system file is broken.
[[nodiscard]] Result<config::Config> get_config_from_args(const CLI::App& matches);
// The same, plus a local-bus client when an MQTT client had to be supplied by default
// and the configuration says nothing about the local bus.
[[nodiscard]] Result<config::Config> get_hal_config_from_args(const CLI::App& matches);
// The MQTT client first (when present and enabled), then the local-bus client. The first
// failure drops what was built and is returned.
[[nodiscard]] Result<ClientList> get_clients_from_config(config::Config config);
// get_clients_from_config(get_hal_config_from_args(matches)).
[[nodiscard]] Result<ClientList> get_edge_hal_clients(const CLI::App& matches);

}  // namespace corvane::cli

#pragma once
// Finding configuration files: the working directory, its config/ folder, the
// executable's folder, ~/velna, /etc/<app> and /etc/velna/<app>, in that order.
// A search never fails; each candidate is logged at trace level before it is tested.

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kLibraryAppName = "corvane";
inline constexpr std::string_view kClientConfigFile = "corvane-clients.toml";
inline constexpr std::string_view kAppConfigExtension = "conf";

// The first candidate for `name` that exists (any kind of entry, links followed).
[[nodiscard]] std::optional<std::filesystem::path> find_config_for_app(std::string_view app, std::string_view name);
// The same with the application named after the running executable's file stem.
[[nodiscard]] std::optional<std::filesystem::path> find_config(std::string_view name);
// The program's own file: "<exe stem>.conf" searched with the application "<exe stem>".
[[nodiscard]] std::optional<std::filesystem::path> find_app_config();

namespace detail {
// The search with the executable's path given, so that a missing one can be tested.
[[nodiscard]] std::optional<std::filesystem::path> find_config_for_app(
    std::string_view app, std::string_view name, const std::optional<std::filesystem::path>& exe);
[[nodiscard]] std::optional<std::filesystem::path> find_app_config(const std::optional<std::filesystem::path>& exe);
[[nodiscard]] std::optional<std::filesystem::path> current_exe();
}  // namespace detail

}  // namespace corvane::config

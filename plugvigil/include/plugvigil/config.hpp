#pragma once
// The service's own configuration ("plugvigil.conf"), read from TOML.
//
// Two levels of defaults: without a [scan_after_event] table (or without a file) scans
// follow events after one quiet second; a table that leaves a key out means false / zero.

#include "plugvigil/error.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugvigil {

// Whole seconds and nanoseconds below one second, as the configuration writes them.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  [[nodiscard]] std::chrono::nanoseconds to_chrono() const;  // saturates at the maximum
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Short human form: 1s, 1.5s, 500ms, 2.5µs, 0ns.
[[nodiscard]] std::string format_duration(Duration duration);

struct ScanAfterEventConfig {
  bool enable = false;
  Duration debounce{};
  friend bool operator==(const ScanAfterEventConfig&, const ScanAfterEventConfig&) = default;
};

struct Config {
  std::vector<std::pair<std::string, std::string>> filters;
  ScanAfterEventConfig scan_after_event{.enable = true, .debounce = {.secs = 1, .nanos = 0}};
  friend bool operator==(const Config&, const Config&) = default;
};

// Parses the TOML text; any malformed form is a Toml error and rejects the whole file.
[[nodiscard]] Result<Config> parse_config(std::string_view toml_text);
// Reads the file and parses it. Io when the file cannot be opened or any read fails
// (a directory, an I/O error), or when its text is not UTF-8.
[[nodiscard]] Result<Config> load_config(const std::filesystem::path& path);

// Config { filters: [], scan_after_event: ScanAfterEventConfig { enable: true, debounce: 1s } }
[[nodiscard]] std::string debug_form(const Config& config);

}  // namespace plugvigil

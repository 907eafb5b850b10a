#pragma once
// The one logging facade of the project. Libraries call logging::debug(target, ...)
// and never configure anything; the program calls init_from_env() once.
//
// Filter (PLUGVIGIL_LOG): "info" (default), "debug", "trace", or a comma list such as
// "corvane=debug,plugvigil::monitor=trace,info". A directive for a target applies to
// the target itself and to every "target::..." below it; the longest match wins.
// Style (PLUGVIGIL_LOG_STYLE): "auto" (colour only on a terminal), "always", "never".
// Each line goes to standard error: timestamp, upper-case level, target, text.
//
// Every function here may be called from any thread.

#include <cstdint>
#include <fmt/core.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

enum class Style : std::uint8_t { Auto, Always, Never };

[[nodiscard]] std::string_view level_name(Level level);  // "ERROR" ... "TRACE"
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);

// A parsed filter: a default level and per-target directives.
class Filter {
 public:
  Filter() = default;
  // Invalid directives are ignored, so a typo never silences the whole log.
  [[nodiscard]] static Filter parse(std::string_view spec);
  [[nodiscard]] Level level_for(std::string_view target) const;

 private:
  Level default_level_ = Level::Info;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Reads PLUGVIGIL_LOG and PLUGVIGIL_LOG_STYLE. Without a call the filter is "info".
void init_from_env();
void init(std::string_view filter, Style style = Style::Auto);

[[nodiscard]] bool enabled(std::string_view target, Level level);
void write(Level level, std::string_view target, std::string_view text);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

struct Record {
  Level level;
  std::string target;
  std::string text;
};

// While alive, every line that passes the filter is recorded here instead of being
// written to standard error, and the filter is the one given. For tests; not nestable.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<Record> records() const;
  // True when a record of that target and level has exactly this text.
  [[nodiscard]] bool has(Level level, std::string_view target, std::string_view text) const;
  // The texts of the records of one target, in order.
  [[nodiscard]] std::vector<std::string> texts(std::string_view target) const;
};

}  // namespace logging

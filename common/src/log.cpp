/*
 * Routes log lines from "::"-separated targets through one process-wide State under a shared
 * mutex. A Filter parsed from a comma-separated spec gives each target its allowed level, and
 * enabled caches that level per target. write either appends a Record for a Capture or sends the
 * text to a per-target spdlog logger on one shared stderr sink, and both the logger and the sink
 * are built lazily. init and Capture replace filter, cache, loggers and sink together through
 * reset_locked, so later writes rebuild them with the current style.
 */
#include "common/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unordered_map>

namespace logging {
namespace {

// level_name indexes this by Level's integer value, so the order here must follow the enum's
// order.
constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// Upper-case, five-wide level names; spdlog's own are lower case.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog level, from trace 0 to off 6. Critical (5) also reads ERROR, and min sends
    // anything larger to the OFF entry.
    static constexpr std::string_view kPadded[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    const auto name = kPadded[std::min<int>(msg.level, 6)];
    dest.append(name.data(), name.data() + name.size());
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

// Every member is read or written only while mutex is held.
struct State {
  std::shared_mutex mutex;
  Filter filter;
  Style style = Style::Auto;
  spdlog::sink_ptr sink;
  std::unordered_map<std::string, Level> level_cache;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool capturing = false;
  std::vector<Record> captured;
};

State& state() {
  static State instance;
  return instance;
}

spdlog::sink_ptr make_sink(Style style) {
  spdlog::sink_ptr sink;
  if (style == Style::Never) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    auto colour = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        style == Style::Always ? spdlog::color_mode::always : spdlog::color_mode::automatic);
    sink = colour;
  }
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Writes the UTC time with microseconds, then the level name from the '*' flag inside the
  // coloured span %^..%$, then %n (the target) and the text.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  return sink;
}

// Caller holds the lock exclusively.
void reset_locked(State& s, Filter filter, Style style) {
  s.filter = std::move(filter);
  s.style = style;
  s.level_cache.clear();
  s.loggers.clear();
  // With no sink, the next write builds one for the new style. Loggers that write has already
  // copied out stay alive until their line is done.
  s.sink.reset();
}

bool matches(std::string_view target, std::string_view name) {
  // A name covers its own target and everything below it: "corvane" matches "corvane::mqtt" but
  // not "corvanex".
  return target.starts_with(name) && (target.size() == name.size() || target.substr(name.size()).starts_with("::"));
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto directive = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (directive.empty()) continue;
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A bare level sets the default, and a later bare level overrides an earlier one.
      if (auto level = parse_level(directive)) {
        filter.default_level_ = *level;
      } else {
        filter.directives_.emplace_back(std::string(directive), Level::Trace);  // a bare target: everything
      }
      continue;
    }
    const auto name = trim(directive.substr(0, equals));
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    // A directive with an empty name or an unknown level, as in "corvane=bogus", is dropped
    // without an error.
    if (!name.empty() && level) filter.directives_.emplace_back(std::string(name), *level);
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  Level level = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, directive_level] : directives_) {
    // The longest matching name wins, and '>=' lets a later directive of equal length win. For
    // "corvane::ombu::client", "corvane" (7) loses to "corvane::ombu" (13) in either order.
    if (matches(target, name) && (!found || name.size() >= best)) {
      best = name.size();
      level = directive_level;
      found = true;
    }
  }
  return level;
}

void init(std::string_view filter, Style style) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  reset_locked(s, Filter::parse(filter), style);
}

void init_from_env() {
  const char* filter = std::getenv("PLUGVIGIL_LOG");
  const char* style_text = std::getenv("PLUGVIGIL_LOG_STYLE");
  Style style = Style::Auto;
  if (style_text != nullptr) {
    const std::string_view text(style_text);
    if (text == "always") style = Style::Always;
    if (text == "never") style = Style::Never;
  }
  // An unset variable means "info"; any style other than "always" or "never" stays Auto.
  init(filter != nullptr ? filter : "info", style);
}

bool enabled(std::string_view target, Level level) {
  if (level == Level::Off) return false;
  auto& s = state();
  {
    std::shared_lock lock(s.mutex);
    // Fast path under the shared lock. With Warn allowed, Debug is refused and Warn is kept, as
    // the capture test expects.
    if (auto it = s.level_cache.find(std::string(target)); it != s.level_cache.end()) return level <= it->second;
  }
  std::unique_lock lock(s.mutex);
  const auto allowed = s.filter.level_for(target);
  // If another thread filled this entry between the two locks, emplace leaves it alone. Any entry
  // present was computed from the current filter, because a reset clears the cache.
  s.level_cache.emplace(std::string(target), allowed);
  return level <= allowed;
}

void write(Level level, std::string_view target, std::string_view text) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    // No filter is consulted here: while capturing, every call is recorded and nothing reaches the
    // sink.
    std::unique_lock lock(s.mutex);
    if (s.capturing) {
      s.captured.push_back(Record{level, std::string(target), std::string(text)});
      return;
    }
    if (!s.sink) s.sink = make_sink(s.style);
    auto& slot = s.loggers[std::string(target)];
    if (!slot) {
      slot = std::make_shared<spdlog::logger>(std::string(target), s.sink);
      slot->set_level(spdlog::level::trace);
    }
    logger = slot;
  }
  // Logs outside the lock. The shared_ptr copy keeps the logger alive if a reset empties the map
  // in the meantime.
  logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

Capture::Capture(std::string_view filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // The style is kept, while filter, cache, loggers and sink give way to ones built from the
  // capture's spec.
  reset_locked(s, Filter::parse(filter), s.style);
  s.capturing = true;
  s.captured.clear();
}

Capture::~Capture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.capturing = false;
  s.captured.clear();
  // Afterwards the filter is "info" whatever it was before, and the records are gone.
  reset_locked(s, Filter::parse("info"), s.style);
}

std::vector<Record> Capture::records() const {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.captured;
}

bool Capture::has(Level level, std::string_view target, std::string_view text) const {
  const auto all = records();
  return std::ranges::any_of(all, [&](const Record& r) { return r.level == level && r.target == target && r.text == text; });
}

std::vector<std::string> Capture::texts(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : records()) {
    if (r.target == target) out.push_back(r.text);
  }
  return out;
}

}  // namespace logging

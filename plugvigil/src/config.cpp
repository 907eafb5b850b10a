/*
 * Turns the service's TOML configuration into a Config, reading only the `filters` and
 * `scan_after_event` keys. It rejects the whole file with a Toml error at the first malformed
 * value. load_config reads the file's bytes, checks that they are UTF-8 and hands the text to
 * parse_config, whose table readers each return a Result that the caller passes up unchanged. The
 * Duration helpers convert to chrono with saturation and write the short human form that
 * debug_form prints.
 */
#include "plugvigil/config.hpp"

#include "common/quote.hpp"
#include "common/utf8.hpp"

#include <fmt/core.h>
#include <toml++/toml.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

namespace plugvigil {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

Error toml_error(std::string_view what) { return Error::toml(std::string(what)); }

// Each element must be a two-string array, kept in file order with duplicates kept; an empty array
// gives no filters.
Result<std::vector<std::pair<std::string, std::string>>> read_filters(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(toml_error("invalid type for `filters`: expected a sequence"));
  std::vector<std::pair<std::string, std::string>> filters;
  for (const auto& element : *array) {
    const auto* pair = element.as_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
      return std::unexpected(toml_error("invalid value in `filters`: expected a pair of strings"));
    }
    filters.emplace_back(*(*pair)[0].value<std::string>(), *(*pair)[1].value<std::string>());
  }
  return filters;
}

// Nanoseconds of a second or more carry into the seconds: secs 1, nanos 2'500'000'000 gives carry
// 2, so secs 3 and nanos 500'000'000. The upper bound on nanos keeps the value within uint32
// before the carry is taken.
Result<Duration> make_duration(std::int64_t secs, std::int64_t nanos) {
  if (secs < 0 || nanos < 0 || nanos > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(toml_error("invalid value for `debounce`: out of range"));
  }
  const auto carry = static_cast<std::uint64_t>(nanos) / kNanosPerSec;
  const auto whole = static_cast<std::uint64_t>(secs);
  if (whole > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(toml_error("overflow in `debounce`"));
  }
  return Duration{.secs = whole + carry,
                  .nanos = static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanos) % kNanosPerSec)};
}

// Accepts either an inline table or a two-integer array. In the table form both fields are
// required, unlike the keys of `scan_after_event`, which fall back to zero.
Result<Duration> read_debounce(const toml::node& node) {
  const auto bad = [] {
    return std::unexpected(toml_error("invalid type for `debounce`: expected { secs, nanos } or [secs, nanos]"));
  };
  if (const auto* table = node.as_table()) {
    const auto* secs = table->get("secs");
    const auto* nanos = table->get("nanos");
    if (secs == nullptr) return std::unexpected(toml_error("missing field `secs` in `debounce`"));
    if (nanos == nullptr) return std::unexpected(toml_error("missing field `nanos` in `debounce`"));
    if (!secs->is_integer() || !nanos->is_integer()) return bad();
    return make_duration(*secs->value<std::int64_t>(), *nanos->value<std::int64_t>());
  }
  if (const auto* array = node.as_array()) {
    if (array->size() != 2 || !(*array)[0].is_integer() || !(*array)[1].is_integer()) return bad();
    return make_duration(*(*array)[0].value<std::int64_t>(), *(*array)[1].value<std::int64_t>());
  }
  return bad();
}

Result<ScanAfterEventConfig> read_scan_after_event(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(toml_error("invalid type for `scan_after_event`: expected a table"));
  ScanAfterEventConfig scan;  // keys left out of a present table mean false / zero
  if (const auto* enable = table->get("enable")) {
    if (!enable->is_boolean()) return std::unexpected(toml_error("invalid type for `enable`: expected a boolean"));
    scan.enable = *enable->value<bool>();
  }
  if (const auto* debounce = table->get("debounce")) {
    auto duration = read_debounce(*debounce);
    if (!duration) return std::unexpected(duration.error());
    scan.debounce = *duration;
  }
  return scan;
}

// Writes the fraction digit by digit from `divisor` down and stops once the remainder is zero, so
// trailing zeros are dropped: integer 1, fraction 500'000'000, divisor 100'000'000 writes "1",
// then ".5", then "s".
void append_fraction(std::string& out, std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor,
                     std::string_view suffix) {
  out += std::to_string(integer);
  if (fraction != 0) {
    out += '.';
    while (fraction != 0 && divisor != 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += suffix;
}

using File = std::unique_ptr<std::FILE, decltype([](std::FILE* file) { std::fclose(file); })>;

// The file's bytes, or the operating system's error for the first step that failed.
// A stream's own state cannot tell a read error from the end of the file (both end the
// copy quietly), so the bytes are read by hand and every failure is kept.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  std::string contents;
  std::array<char, 16 * 1024> chunk{};
  while (true) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    contents.append(chunk.data(), got);
    // A full chunk may have more behind it. A short one means end of file or a read error, and
    // only ferror tells them apart.
    if (got == chunk.size()) continue;
    if (std::ferror(file.get())) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
    return contents;
  }
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Capping secs one below kMax / 1e9 leaves room for the sub-second part, so secs * 1e9 + nanos
  // stays within int64. For example, 9'223'372'035 s plus any nanos below one second still fits.
  if (secs > static_cast<std::uint64_t>(kMax) / kNanosPerSec - 1) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * kNanosPerSec + nanos));
}

// The unit follows the magnitude: secs 0, nanos 2'500 gives integer 2, fraction 500, divisor 100,
// so "2.5µs". A zero duration falls through to "0ns".
std::string format_duration(Duration d) {
  std::string out;
  if (d.secs > 0) {
    append_fraction(out, d.secs, d.nanos, kNanosPerSec / 10, "s");
  } else if (d.nanos >= 1'000'000) {
    append_fraction(out, d.nanos / 1'000'000, d.nanos % 1'000'000, 100'000, "ms");
  } else if (d.nanos >= 1'000) {
    append_fraction(out, d.nanos / 1'000, d.nanos % 1'000, 100, "\u00b5s");
  } else {
    append_fraction(out, d.nanos, 0, 1, "ns");
  }
  return out;
}

Result<Config> parse_config(std::string_view toml_text) {
  toml::table root;
  try {
    // toml++ reports malformed text by throwing, and the message carries the line and column where
    // parsing stopped.
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(
        Error::toml(fmt::format("{} at line {} column {}", e.description(), where.line, where.column)));
  }
  Config config;
  // Absent keys keep Config's defaults (scan after events on, one-second debounce), and keys other
  // than these two are not looked at.
  if (const auto* filters = root.get("filters")) {
    auto parsed = read_filters(*filters);
    if (!parsed) return std::unexpected(parsed.error());
    config.filters = std::move(*parsed);
  }
  if (const auto* scan = root.get("scan_after_event")) {
    auto parsed = read_scan_after_event(*scan);
    if (!parsed) return std::unexpected(parsed.error());
    config.scan_after_event = *parsed;
  }
  return config;
}

Result<Config> load_config(const std::filesystem::path& path) {
  auto contents = read_whole_file(path);
  if (!contents) return std::unexpected(std::move(contents.error()));
  // Text that is not UTF-8 is an Io error, not a Toml error, so it is reported like a failed read.
  if (!common::is_valid_utf8(*contents)) return std::unexpected(Error::io("stream did not contain valid UTF-8"));
  return parse_config(*contents);
}

// Filter strings go through common::quote, so the debug line shows each value exactly, including
// empty ones.
std::string debug_form(const Config& config) {
  std::string filters = "[";
  for (std::size_t i = 0; i < config.filters.size(); ++i) {
    if (i > 0) filters += ", ";
    filters += "(" + common::quote(config.filters[i].first) + ", " + common::quote(config.filters[i].second) + ")";
  }
  filters += "]";
  return fmt::format("Config {{ filters: {}, scan_after_event: ScanAfterEventConfig {{ enable: {}, debounce: {} }} }}",
                     filters, config.scan_after_event.enable, format_duration(config.scan_after_event.debounce));
}

}  // namespace plugvigil

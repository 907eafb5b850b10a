// The service's configuration file. Properties: reading never crashes and fails only
// with Toml; a configuration that reads writes back to a TOML file that reads as the
// same configuration, and prints in its debug form.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/fuzz_check.hpp"
#include "plugvigil/config.hpp"

namespace {

// A TOML basic string. Written here rather than by the TOML library, whose writer
// drops a leading line break (it opens a multi-line string, where the reader trims one).
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + '"';
}

// The debounce as [secs, nanos]. Whole seconds past TOML's largest integer came from
// nanoseconds carried into them, and go back there.
std::string debounce_of(plugvigil::Duration debounce) {
  constexpr auto kMaxInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t carried = debounce.secs > kMaxInteger ? debounce.secs - kMaxInteger : 0;
  return fmt::format("[{}, {}]", debounce.secs - carried, debounce.nanos + carried * 1'000'000'000);
}

std::string written(const plugvigil::Config& config) {
  std::string filters;
  for (const auto& [key, value] : config.filters) {
    filters += fmt::format("{}[{}, {}]", filters.empty() ? "" : ", ", toml_string(key), toml_string(value));
  }
  return fmt::format("filters = [{}]\n[scan_after_event]\nenable = {}\ndebounce = {}\n", filters,
                     config.scan_after_event.enable, debounce_of(config.scan_after_event.debounce));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = plugvigil::parse_config(text);
  if (!config) {
    FUZZ_CHECK(config.error().kind() == plugvigil::ErrorKind::Toml);
    return 0;
  }
  (void)plugvigil::debug_form(*config);
  const auto again = plugvigil::parse_config(written(*config));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  return 0;
}

#pragma once
// Semantic versions: MAJOR.MINOR.PATCH, then an optional pre-release ("-" and dotted
// identifiers) and an optional build part ("+" and dotted identifiers). Read exactly:
// numbers are unsigned 64-bit decimals without leading zeros, identifiers are
// [0-9A-Za-z-] and never empty, numeric pre-release identifiers have no leading zeros,
// and nothing else (no blanks, no "v" prefix) is accepted.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/error.hpp"

namespace corvane {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without its "-"; empty when absent
  std::string build;  // without its "+"; empty when absent

  // VersionError whose text says what is wrong and where.
  [[nodiscard]] static Result<SemVer> parse(std::string_view text);
  // The text it was read from, e.g. "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace corvane

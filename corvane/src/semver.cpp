/*
 * Parses and prints semantic versions. parse first cuts the build part off at the first '+', then
 * the pre-release at the first '-' of what remains, then reads MAJOR.MINOR.PATCH. For example,
 * "1.2.3-rc.1+b-5" gives build "b-5", pre "rc.1" and 1, 2, 3. The '-' inside the build never
 * reaches the pre-release split. to_string puts the parts back in the same layout.
 */
#include "corvane/semver.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace corvane {
namespace {

Error version_error(std::string_view text, std::string_view what) {
  return Error::version_error(fmt::format("invalid semantic version '{}': {}", text, what));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// A decimal number without leading zeros that fits 64 bits.
bool read_number(std::string_view digits, std::uint64_t& out) {
  // "0" is accepted, but "01", "" and anything with a non-digit are refused, as is a value past 64
  // bits.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Dotted identifiers, none empty; numeric pre-release identifiers without leading zeros.
bool valid_identifiers(std::string_view part, bool pre_release) {
  while (true) {
    const auto dot = part.find('.');
    const auto identifier = part.substr(0, dot);
    // "a..b", a leading or trailing dot, and characters other than letters, digits and '-' all
    // fail.
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) return false;
    const bool numeric = std::all_of(identifier.begin(), identifier.end(), is_digit);
    // Leading zeros are refused only for numeric pre-release identifiers. "rc.01" fails, while a
    // build part of "01" passes.
    if (pre_release && numeric && identifier.size() > 1 && identifier.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    part.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(version_error(text, "empty text"));
  std::string_view rest = text;
  SemVer version;
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(plus + 1), false)) return std::unexpected(version_error(text, "bad build part"));
    version.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(dash + 1), true)) {
      return std::unexpected(version_error(text, "bad pre-release part"));
    }
    version.pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return std::unexpected(version_error(text, fmt::format("expected MAJOR.MINOR.PATCH")));
    }
    if (!read_number(rest.substr(0, dot), *fields[i])) {
      return std::unexpected(version_error(text, fmt::format("bad {} number", kNames[i])));
    }
    // After the third field, rest is emptied. Nothing is left over to check, since PATCH consumed
    // it all.
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

std::string SemVer::to_string() const {
  auto text = fmt::format("{}.{}.{}", major, minor, patch);
  // An empty pre-release or build prints nothing, so "1.2.3" round-trips without a stray "-" or
  // "+".
  if (!pre.empty()) text += "-" + pre;
  if (!build.empty()) text += "+" + build;
  return text;
}

}  // namespace corvane

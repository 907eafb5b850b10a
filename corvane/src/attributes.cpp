/*
 * Converts between floating-point seconds and Duration or Timestamp values held as whole seconds
 * plus nanoseconds, and renders attributes as text. Duration::from_seconds splits off the whole
 * seconds and rounds the fractional part exactly in 128-bit integers. Duration::from_parts then
 * carries surplus nanoseconds into seconds and refuses overflow. Timestamp builds on Duration:
 * from_seconds first truncates to microseconds, while from_seconds_and_nanos keeps only the whole
 * seconds and adds the given nanoseconds. Status and compression names map to and from fixed
 * lowercase strings, and MQTT retain and QoS live as entries in the user map.
 */
#include "corvane/attributes.hpp"

#include "common/quote.hpp"

#include <fmt/core.h>
#include <chrono>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

// The overflow checks below subtract from this bound before adding, so the check itself cannot
// wrap.
constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::uint64_t>::max();
// 2^64: the first double that no longer fits in whole 64-bit seconds.
constexpr double kSecsLimit = 18446744073709551616.0;

// The widest product here, a 53-bit significand times 10^9, is below 2^83 and needs more than 64
// bits.
__extension__ using Uint128 = unsigned __int128;

// The exact value of `fraction` (in [0, 1)) in nanoseconds, rounded to nearest with
// ties to even. Done in integers so that no intermediate rounding shifts the result.
std::uint64_t fraction_to_nanos(double fraction) {
  // Zero has no normalised mantissa, so it is answered before the shift is derived.
  if (fraction == 0.0) return 0;
  int exponent = 0;
  // frexp yields a mantissa in [0.5, 1), so for a fraction in (0, 1) the exponent is zero or
  // negative.
  const double mantissa = std::frexp(fraction, &exponent);  // fraction = mantissa * 2^exponent
  // A double has 53 significant bits, so scaling the mantissa by 2^53 gives an exact integer in
  // [2^52, 2^53).
  const auto significand = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  // Example: 0.5 gives mantissa 0.5 and exponent 0, so significand 2^52 and shift 53; then 2^52 *
  // 10^9 >> 53 is exactly 500000000.
  const int shift = 53 - exponent;  // fraction = significand / 2^shift, shift >= 53
  const Uint128 scaled = Uint128{significand} * Duration::kNanosPerSecond;  // below 2^83
  // The scaled value is below 2^83, so at such shifts it is under half a unit and rounds to zero;
  // this also keeps every shift below 128 bits.
  if (shift > 90) return 0;
  const Uint128 quotient = scaled >> shift;
  const Uint128 remainder = scaled - (quotient << shift);
  const Uint128 half = Uint128{1} << (shift - 1);
  // Example: with the remainder exactly half, an odd quotient of 3 becomes 4, while an even
  // quotient of 2 stays 2.
  const bool round_up = remainder > half || (remainder == half && (quotient & 1) != 0);
  return static_cast<std::uint64_t>(quotient) + (round_up ? 1 : 0);
}

}  // namespace

std::optional<Duration> Duration::from_seconds(double seconds) {
  // Comparisons with NaN are false, so NaN, negatives and infinity fail here, along with anything
  // whose cast to 64 bits would be out of range.
  if (!(seconds >= 0.0) || seconds >= kSecsLimit) return std::nullopt;  // also rejects NaN
  const auto secs = static_cast<std::uint64_t>(seconds);
  // Exact: the fractional part of a double is itself representable.
  const double fraction = seconds - static_cast<double>(secs);
  // Rounding can give exactly 10^9 nanoseconds for a fraction just below one; from_parts carries
  // that into the seconds.
  return from_parts(secs, fraction_to_nanos(fraction));
}

std::optional<Duration> Duration::from_parts(std::uint64_t secs, std::uint64_t nanos) {
  // Example: nanos 2500000000 carries 2 seconds and leaves 500000000.
  const std::uint64_t carry = nanos / kNanosPerSecond;
  if (secs > kMaxSecs - carry) return std::nullopt;
  return Duration{secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

std::optional<Duration> Duration::checked_add(Duration other) const {
  if (secs > kMaxSecs - other.secs) return std::nullopt;
  // The nanos are widened to 64 bits before adding so the sum cannot wrap; from_parts carries any
  // whole second and checks that addition too.
  return from_parts(secs + other.secs, std::uint64_t{nanos} + other.nanos);
}

// For large second counts the nanoseconds can be lost to double rounding.
double Duration::as_seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock reading before the epoch gives a default Timestamp instead of failing.
  if (nanos < 0) return Timestamp{};
  const auto total = static_cast<std::uint64_t>(nanos);
  return Timestamp{
      Duration{total / Duration::kNanosPerSecond, static_cast<std::uint32_t>(total % Duration::kNanosPerSecond)}};
}

std::optional<Timestamp> Timestamp::from_seconds(double seconds) {
  if (!(seconds >= 0.0)) return std::nullopt;
  // Example: 1.2345678 becomes floor(1234567.8) / 10^6 = 1.234567, and from_seconds then rounds
  // its fraction to the nearest nanosecond.
  const auto duration = Duration::from_seconds(std::floor(seconds * 1'000'000.0) / 1'000'000.0);
  if (!duration) return std::nullopt;
  return Timestamp{*duration};
}

std::optional<Timestamp> Timestamp::from_seconds_and_nanos(double seconds, std::uint64_t nanos) {
  std::uint64_t secs = 0;
  // Values of 2^64 and above saturate to the largest second count, while zero, negatives and NaN
  // give 0; only the nanos supply the sub-second part.
  if (seconds >= kSecsLimit) {
    secs = kMaxSecs;
  } else if (seconds > 0.0) {
    secs = static_cast<std::uint64_t>(seconds);
  }
  const auto duration = Duration::from_parts(secs, nanos);
  if (!duration) return std::nullopt;
  return Timestamp{*duration};
}

double Timestamp::as_wire_seconds() const {
  // The nanoseconds are truncated to whole microseconds; pack_attributes sends the exact
  // nanoseconds beside this float as `timestamp-nsec`.
  return static_cast<double>(since_epoch.secs) + static_cast<double>(since_epoch.nanos / 1000) * 0.000001;
}

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Error: return "error";
    case Status::Ok: return "ok";
    case Status::Continue: return "continue";
  }
  // Reached only by a value outside the three enumerators.
  return "ok";
}

std::optional<Status> parse_status(std::string_view name) {
  for (const auto status : {Status::Error, Status::Ok, Status::Continue}) {
    // Matching is exact and case-sensitive, so "OK" is not accepted.
    if (status_name(status) == name) return status;
  }
  return std::nullopt;
}

Result<CompressionType> parse_compression_type(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    // ASCII-only lowering makes "GZIP" and "Deflate" match; "deflate" is an alias for Zlib.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "gzip") return CompressionType::Gzip;
  if (lower == "zlib" || lower == "deflate") return CompressionType::Zlib;
  return std::unexpected(Error::serialization_error());
}

// Every type other than Gzip is named "zlib".
std::string_view compression_name(CompressionType type) { return type == CompressionType::Gzip ? "gzip" : "zlib"; }

Attributes Attributes::with_content_type(std::string_view content_type) {
  Attributes attr;
  attr.content_type = content_type;
  return attr;
}

void Attributes::insert_user(std::string key, std::string value) {
  user.insert_or_assign(std::move(key), std::move(value));
}

std::optional<CompressionType> Attributes::compression_type() const {
  if (!content_encoding) return std::nullopt;
  const auto type = parse_compression_type(*content_encoding);
  // An unrecognised encoding reads the same as an absent one.
  return type ? std::optional(*type) : std::nullopt;
}

// Only the key's presence counts, whatever its value.
bool Attributes::is_mqtt_retain() const { return user.contains(kMqttRetainKey); }

// The uint8_t is converted as an integer, so QoS 1 is stored as "1" and not as a control
// character.
void Attributes::set_mqtt_qos(std::uint8_t qos) { insert_user(std::string(kMqttPublishQosKey), std::to_string(qos)); }

bool Attributes::is_expired_at(Timestamp now) const {
  if (!expiration) return false;
  const auto expiry = timestamp.since_epoch.checked_add(*expiration);
  // Expiry is timestamp plus expiration and counts as reached at the exact instant; a sum that
  // overflows never expires.
  return expiry && *expiry <= now.since_epoch;
}

AttributesBuilder& AttributesBuilder::mqtt_retain() {
  attr_.insert_user(std::string(kMqttRetainKey), "true");
  return *this;
}

std::string to_string(Duration duration) {
  std::string text = std::to_string(duration.secs);
  if (duration.nanos != 0) {
    std::string fraction = fmt::format("{:09}", duration.nanos);
    // Example: 1 s and 500000000 ns formats as "500000000", is trimmed to "5" and gives "1.5s";
    // nanos is nonzero, so a digit is always found.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.' + fraction;
  }
  return text + 's';
}

std::string to_string(Timestamp timestamp) { return "Timestamp(" + to_string(timestamp.since_epoch) + ")"; }

namespace {

template <typename T, typename Render>
std::string optional_text(const std::optional<T>& value, Render render) {
  return value ? "Some(" + render(*value) + ")" : std::string("None");
}

}  // namespace

std::string to_string(const Attributes& attr) {
  const auto quoted = [](const std::string& text) { return common::quote(text); };
  std::string user;
  for (const auto& [key, value] : attr.user) {
    // Entries are quoted and joined with ", " in the map's iteration order.
    user += (user.empty() ? "" : ", ") + common::quote(key) + ": " + common::quote(value);
  }
  return fmt::format(
      "Attributes {{ timestamp: {}, content_type: {}, content_encoding: {}, reply_to: {}, correlation_id: {}, "
      "status: {}, code: {}, expiration: {}, user: {{{}}} }}",
      to_string(attr.timestamp), common::quote(attr.content_type), optional_text(attr.content_encoding, quoted),
      optional_text(attr.reply_to, quoted), optional_text(attr.correlation_id, quoted),
      optional_text(attr.status, [](Status s) { return std::string(status_name(s)); }),
      optional_text(attr.code, [](std::int32_t c) { return std::to_string(c); }),
      optional_text(attr.expiration, [](Duration d) { return to_string(d); }), user);
}

}  // namespace corvane

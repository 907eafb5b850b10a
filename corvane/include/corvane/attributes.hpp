#pragma once
// The attributes of a message: how its payload is encoded and compressed, when it was
// made and how long it stays valid, where a reply goes, which request it answers, and
// free user pairs. Plain values: copies share nothing.
//
// The wire form (AttributesWire) is a MessagePack map:
//   "timestamp" (float 64, nanoseconds cut to whole microseconds), "timestamp-nsec",
//   "content-type", then when present "content-encoding", "reply-to",
//   "correlation-id", "status", "code", "expiration" {"secs", "nanos"}, and "user"
//   when the user map is not empty. The map header counts exactly what is written.

#include "corvane/error.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Payloads and other wire bytes.
using Bytes = std::vector<std::uint8_t>;

// Whole seconds and nanoseconds (always below 1'000'000'000).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  // `seconds` to the nearest nanosecond (ties to even), computed from the exact binary
  // value; none for a negative, not-a-number or too large value.
  [[nodiscard]] static std::optional<Duration> from_seconds(double seconds);
  // `secs` plus `nanos` with whole seconds carried; none on overflow.
  [[nodiscard]] static std::optional<Duration> from_parts(std::uint64_t secs, std::uint64_t nanos);
  [[nodiscard]] std::optional<Duration> checked_add(Duration other) const;
  // Seconds as a double: secs + nanos / 1e9.
  [[nodiscard]] double as_seconds() const;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// A point in time: the duration since the Unix epoch.
struct Timestamp {
  Duration since_epoch;

  // The wall clock; a clock set before the epoch reads as the epoch.
  [[nodiscard]] static Timestamp now();
  // Cut to whole microseconds (floor(x * 1e6) / 1e6), then to the nearest nanosecond
  // (ties to even). None for a negative, not-a-number or too large value.
  [[nodiscard]] static std::optional<Timestamp> from_seconds(double seconds);
  // The wire rule when both the float seconds and the exact nanoseconds are given: the
  // seconds truncated toward zero (negative or not-a-number give 0, too large gives the
  // largest value), then the nanoseconds added with whole seconds carried. None when
  // the carry overflows.
  [[nodiscard]] static std::optional<Timestamp> from_seconds_and_nanos(double seconds, std::uint64_t nanos);
  // What the wire's float carries: secs + floor(nanos / 1000) * 0.000001.
  [[nodiscard]] double as_wire_seconds() const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

enum class Status : std::int8_t { Error = -1, Ok = 0, Continue = 1 };

// "error", "ok", "continue".
[[nodiscard]] std::string_view status_name(Status status);
// Exact (lowercase) names only.
[[nodiscard]] std::optional<Status> parse_status(std::string_view name);

enum class CompressionType : std::uint8_t { Gzip, Zlib };

// Case-insensitive: "gzip" is Gzip, "zlib" and "deflate" are Zlib; anything else is
// SerializationError.
[[nodiscard]] Result<CompressionType> parse_compression_type(std::string_view name);
// "gzip" or "zlib".
[[nodiscard]] std::string_view compression_name(CompressionType type);

inline constexpr std::string_view kMqttRetainKey = "x-mqtt-retain";
inline constexpr std::string_view kMqttPublishQosKey = "x-mqtt-publish-qos";
inline constexpr std::string_view kDefaultContentType = "application/json";

using UserMap = std::map<std::string, std::string, std::less<>>;

struct Attributes {
  Timestamp timestamp = Timestamp::now();
  std::string content_type{kDefaultContentType};
  std::optional<std::string> content_encoding;
  std::optional<std::string> reply_to;
  // Any bytes: MQTT 5 carries it as binary data and a reply echoes it exactly. Where it
  // becomes text (the ombu bus's JSON attributes) malformed UTF-8 reads as U+FFFD; the
  // AttributesWire form refuses it.
  std::optional<std::string> correlation_id;
  std::optional<Status> status;
  std::optional<std::int32_t> code;
  std::optional<Duration> expiration;
  UserMap user;

  // Default attributes (timestamp now) with the given content type.
  [[nodiscard]] static Attributes with_content_type(std::string_view content_type);

  // Replaces an entry with the same key.
  void insert_user(std::string key, std::string value);
  // None when content_encoding is absent or names no known compression.
  [[nodiscard]] std::optional<CompressionType> compression_type() const;
  // Only the key counts, whatever its value.
  [[nodiscard]] bool is_mqtt_retain() const;
  // Not range-checked: the MQTT mapping judges the number.
  void set_mqtt_qos(std::uint8_t qos);

  // True once the current time reaches timestamp + expiration; never without an
  // expiration or when that sum overflows.
  [[nodiscard]] bool is_expired() const { return is_expired_at(Timestamp::now()); }
  [[nodiscard]] bool is_expired_at(Timestamp now) const;

  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// Edits one Attributes value in place; finalize() hands out copies.
class AttributesBuilder {
 public:
  AttributesBuilder() = default;
  AttributesBuilder& mqtt_retain();
  [[nodiscard]] Attributes finalize() const { return attr_; }

 private:
  Attributes attr_;
};

// AttributesWire, appended to `out`. MsgPackEncode, with `out` left as it was, for a
// text that is not valid UTF-8 (every reader would refuse the whole attributes, so the
// message would be lost at the receiver) or longer than 4 GiB - 1.
[[nodiscard]] Result<void> write_attributes_wire(const Attributes& attr, Bytes& out);
[[nodiscard]] Result<Bytes> to_attributes_wire(const Attributes& attr);
// Reads one AttributesWire value (map or positional array) from the start of `bytes`;
// bytes after it are ignored. Every failure is MsgPackDecode.
[[nodiscard]] Result<Attributes> from_attributes_wire(std::span<const std::uint8_t> bytes);

// Diagnostic renderings, e.g. "Timestamp(5.123456789s)".
[[nodiscard]] std::string to_string(Duration duration);
[[nodiscard]] std::string to_string(Timestamp timestamp);
[[nodiscard]] std::string to_string(const Attributes& attr);

}  // namespace corvane

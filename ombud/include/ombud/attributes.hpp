#pragma once
// The local bus's message attributes and their wire form: the third frame of a message,
// a compact JSON object. Keys are written in this order, optional ones only when present:
//   "timestamp" "content-type" "content-encoding" "reply-to" "correlation-id"
//   "status" "code" "expiration" "user" (only when not empty)
// Plain values without shared state: copy and move them between threads freely.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ombud/error.hpp"

namespace ombud {

enum class Status : std::uint8_t { Ok, Error, Continue };

[[nodiscard]] std::string_view status_name(Status status);  // "ok", "error", "continue"
[[nodiscard]] std::optional<Status> parse_status(std::string_view name);

using UserMap = std::map<std::string, std::string, std::less<>>;

// A non-negative span of time: whole seconds and nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Duration&) const = default;
};

// Seconds as a double to a Duration, the nanoseconds rounded to the nearest one.
// Not-a-number and negative values give zero; values past the range saturate at its top.
[[nodiscard]] Duration duration_from_seconds(double seconds);

// The current time in seconds since the Unix epoch, rounded to the nearest microsecond.
// A clock before the epoch is unrecoverable ("Time went backwards").
[[nodiscard]] double now_timestamp();

struct Attributes {
  double timestamp = now_timestamp();
  std::string content_type = "application/json";
  std::optional<std::string> content_encoding;
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  std::optional<Status> status;
  std::optional<std::int32_t> code;
  std::optional<double> expiration_seconds;  // wire key "expiration"
  UserMap user;

  // The expiration as a duration, absent when the attributes carry none.
  [[nodiscard]] std::optional<Duration> expiration() const;

  bool operator==(const Attributes&) const = default;
};

class AttributesBuilder {
 public:
  AttributesBuilder& user(UserMap user);
  [[nodiscard]] Attributes finalize() const { return attributes_; }

 private:
  Attributes attributes_;
};

// The compact JSON of the attributes frame. Timestamps and expirations are written in
// the shortest form that reads back to the same double, or null when not finite.
// Fails with Json when a text is not valid UTF-8.
[[nodiscard]] Result<std::string> to_json(const Attributes& attributes);

// Most memory that reading one attributes frame may take for its parsed tree (a tree
// costs tens of times its text): a frame that would pass it is refused with Json, so
// one message from a peer cannot exhaust the machine's memory.
inline constexpr std::size_t kMaxAttributesTreeBytes = std::size_t{64} << 20;

// Reads an attributes frame. "timestamp" and "content-type" are required, a key given
// twice is rejected, unknown keys are ignored, null stands for an absent optional value.
// Every failure is Json.
[[nodiscard]] Result<Attributes> from_json(std::string_view text);

// The JSON form for logs: like to_json, with malformed UTF-8 replaced instead of failing.
[[nodiscard]] std::string to_string(const Attributes& attributes);

}  // namespace ombud

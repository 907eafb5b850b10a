#pragma once
// A message: a topic, payload bytes and attributes; plus the payload encodings that
// the content type selects and the compression that the content encoding names.
//
// Content types (compared exactly):
//   "application/json"          JSON, compact, keys in insertion order
//   "application/msgpack"       MessagePack: smallest integer forms (unsigned for
//                               non-negative values), float 64, str vs bin, maps keyed
//                               by field name; nesting limited to 1024 when read
//   "text/plain"                the text's bytes, which must be valid UTF-8
//   "application/octet-stream", "image/png", "image/jpeg", "image/tiff": the bytes
// A value whose encoding is JSON null or MessagePack nil is the empty payload, and an
// empty payload reads as null/nil. A JSON payload must hold one value and nothing else;
// bytes after a MessagePack value are ignored. Every other content type is
// UnsupportedEncoding.
//
// Values travel as the value tree `Value`; a typed value converts through its
// to_json/from_json. `Bytes` become binary values (MessagePack bin).
//
// Reading a number from the tree is exact or fails: a value that does not fit its
// target (out of range, a fraction into an integer, a boolean into a number or back, an
// integer that a floating-point target cannot hold exactly) is the content type's reader
// error, never another value. A whole number written as a float (2.0) fits an integer;
// a floating-point target takes the nearest value of any number within its range. This
// holds wherever the tree is read, so also inside records' from_json.

#include "corvane/attributes.hpp"
#include "corvane/error.hpp"

#include <climits>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {
namespace detail {

// What a number read from the tree must fit, for the texts of refusals.
struct ArithmeticTarget {
  enum class Kind : std::uint8_t { Boolean, Integer, Floating };
  Kind kind;
  bool is_signed;
  unsigned bits;
};

template <typename T>
constexpr ArithmeticTarget arithmetic_target() {
  using Kind = ArithmeticTarget::Kind;
  if constexpr (std::same_as<T, bool>) {
    return {Kind::Boolean, false, 1};
  } else {
    return {std::is_integral_v<T> ? Kind::Integer : Kind::Floating, std::is_signed_v<T>, sizeof(T) * CHAR_BIT};
  }
}

// Throw std::invalid_argument, "cannot read <found> as <target>: <reason>", which
// deserialize reports as the content type's reader error. `found` as text is the kind
// of a value that is not a number (string, null, ...) or a boolean's name.
[[noreturn]] void refuse_number(std::uint64_t found, ArithmeticTarget target, std::string_view reason);
[[noreturn]] void refuse_number(std::int64_t found, ArithmeticTarget target, std::string_view reason);
[[noreturn]] void refuse_number(double found, ArithmeticTarget target, std::string_view reason);
[[noreturn]] void refuse_number(std::string_view found, ArithmeticTarget target, std::string_view reason);

// Whether `x`, a whole number, lies within the range of the integer type I. The bounds
// are powers of two, exact in every floating-point type.
template <typename I, typename F>
bool whole_number_fits(F x) {
  const F upper = std::ldexp(F{1}, std::numeric_limits<I>::digits);
  const F lower = std::numeric_limits<I>::is_signed ? -upper : F{0};
  return x >= lower && x < upper;
}

// One number of the tree as T, exactly or not at all.
template <typename T, typename Found>
T exact_number(Found found) {
  constexpr auto target = arithmetic_target<T>();
  if constexpr (std::is_integral_v<T> && std::is_integral_v<Found>) {
    // Standard integer types of T's width, for std::in_range (char types included).
    using Standard = std::conditional_t<std::is_signed_v<T>, std::make_signed_t<T>, std::make_unsigned_t<T>>;
    if (!std::in_range<Standard>(found)) refuse_number(found, target, "out of range");
    return static_cast<T>(found);
  } else if constexpr (std::is_integral_v<T>) {
    if (!(std::trunc(found) == found)) refuse_number(found, target, "not a whole number");
    if (!whole_number_fits<T>(found)) refuse_number(found, target, "out of range");
    return static_cast<T>(found);
  } else if constexpr (std::is_integral_v<Found>) {
    const auto converted = static_cast<T>(found);
    if (!whole_number_fits<Found>(converted) || static_cast<Found>(converted) != found) {
      refuse_number(found, target, "not exact");
    }
    return converted;
  } else {
    if (std::isfinite(found) && std::fabs(found) > std::numeric_limits<T>::max()) {
      refuse_number(found, target, "out of range");
    }
    return static_cast<T>(found);
  }
}

// Refuses whatever the tree holds, named by its value (numbers, booleans) or its kind.
template <typename Json>
[[noreturn]] void refuse_value(const Json& json, ArithmeticTarget target, std::string_view reason) {
  if (const auto* number = json.template get_ptr<const typename Json::number_unsigned_t*>()) {
    refuse_number(*number, target, reason);
  }
  if (const auto* number = json.template get_ptr<const typename Json::number_integer_t*>()) {
    refuse_number(*number, target, reason);
  }
  if (const auto* number = json.template get_ptr<const typename Json::number_float_t*>()) {
    refuse_number(*number, target, reason);
  }
  if (const auto* flag = json.template get_ptr<const typename Json::boolean_t*>()) {
    refuse_number(*flag ? "true" : "false", target, reason);
  }
  refuse_number(json.type_name(), target, reason);
}

template <typename T, typename Json>
T read_arithmetic(const Json& json) {
  constexpr auto target = arithmetic_target<T>();
  if constexpr (std::same_as<T, bool>) {
    if (const auto* flag = json.template get_ptr<const typename Json::boolean_t*>()) return *flag;
    refuse_value(json, target, "not a boolean");
  } else {
    // Unsigned first: the tree also answers the signed pointer for an unsigned number.
    if (const auto* number = json.template get_ptr<const typename Json::number_unsigned_t*>()) {
      return exact_number<T>(*number);
    }
    if (const auto* number = json.template get_ptr<const typename Json::number_integer_t*>()) {
      return exact_number<T>(*number);
    }
    if (const auto* number = json.template get_ptr<const typename Json::number_float_t*>()) {
      return exact_number<T>(*number);
    }
    refuse_value(json, target, "not a number");
  }
}

// The tree's conversions: nlohmann's own, except that numbers and booleans are read
// exactly (its own casts wrap, truncate and turn booleans into numbers).
template <typename T, typename = void>
struct StrictSerializer : nlohmann::adl_serializer<T> {};

template <typename T>
struct StrictSerializer<T, std::enable_if_t<std::is_arithmetic_v<T>>> : nlohmann::adl_serializer<T> {
  template <typename Json>
  static void from_json(const Json& json, T& value) {
    value = read_arithmetic<T>(json);
  }
};

}  // namespace detail

// nlohmann's ordered_json (keys in insertion order) with exact number conversions.
using Value = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                   double, std::allocator, detail::StrictSerializer, std::vector<std::uint8_t>>;

namespace detail::plain_trees {
// Only the records' own to_json are candidates below, found through their namespaces.
void to_json() = delete;
template <typename T>
concept HasPlainToJson = requires(nlohmann::ordered_json& json, const T& value) {
  to_json(json, value);
};
}  // namespace detail::plain_trees

namespace detail {
// Records of the libraries below this one (usb_info) convert only to plain ordered_json
// trees; they enter a Value through that tree. The tree's own lookup finds this, since
// StrictSerializer makes this namespace one of Value's. The tree type is deduced and
// checked first, so that probing a plain tree's candidates never comes back here.
template <typename Json, typename T>
requires std::same_as<Json, Value> && plain_trees::HasPlainToJson<T>
void to_json(Json& json, const T& value) { json = Value(nlohmann::ordered_json(value)); }
}  // namespace detail

// Decoded output is capped: a larger result is Io, so one small compressed request
// cannot exhaust the machine's memory. Finding out costs inflating up to the cap, about
// 10 ms at this size, during which the adapter's loop reads nothing; at 256 MiB a few
// bombs held it long enough for a busy MQTT stream to overflow and drop requests.
inline constexpr std::size_t kMaxInflatedSize = std::size_t{16} << 20;
// Deepest nesting of arrays and maps that a decoder accepts.
inline constexpr std::size_t kMaxNestingDepth = 1024;
// Most memory that one JSON or MessagePack decode may allocate for its value tree (a
// tree costs tens of times its text): past it the decode fails with the content type's
// reader error. With the inflate cap this bounds what any single message from a peer
// can cost.
inline constexpr std::size_t kMaxTreeBytes = std::size_t{64} << 20;

// Level 6. Empty input gives empty output. Gzip writes the fixed header
// 1F 8B 08 00 00 00 00 00 00 FF. The result holds no spare capacity. Failures are Io.
[[nodiscard]] Result<Bytes> compress(std::span<const std::uint8_t> data, CompressionType type);
// One zlib stream or gzip member (header and trailer checked); bytes after it are
// ignored. Empty input gives empty output. Corrupt, truncated or oversized: Io.
[[nodiscard]] Result<Bytes> decompress(std::span<const std::uint8_t> data, CompressionType type);

namespace detail {

// Which blob values a target type can take: text (UTF-8 checked), bytes, either
// (the value tree: text for "text/plain", bytes otherwise), or none.
enum class BlobTarget : std::uint8_t { None, Text, Bytes, Any };

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr BlobTarget blob_target() {
  if constexpr (std::same_as<T, Value>) {
    return BlobTarget::Any;
  } else if constexpr (std::same_as<T, std::string>) {
    return BlobTarget::Text;
  } else if constexpr (std::same_as<T, Bytes>) {
    return BlobTarget::Bytes;
  } else if constexpr (is_optional<T>::value) {
    return blob_target<typename T::value_type>();
  } else {
    return BlobTarget::None;
  }
}

[[nodiscard]] Result<Value> decode(std::span<const std::uint8_t> payload, std::string_view content_type,
                                   BlobTarget target);
// A value that would not convert to or from the tree, reported as the content type's
// own reader or writer error.
[[nodiscard]] Error conversion_error(std::string_view content_type, bool reading, std::string text);

template <typename T>
Value to_value(const T& value) {
  if constexpr (std::same_as<T, Bytes>) {
    return Value::binary(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? to_value(*value) : Value();
  } else {
    return Value(value);
  }
}

template <typename T>
T from_value(Value&& value) {
  if constexpr (std::same_as<T, Value>) {
    return std::move(value);
  } else if constexpr (std::same_as<T, Bytes>) {
    if (value.is_binary()) return std::move(value.get_binary());
    return value.template get<Bytes>();
  } else if constexpr (is_optional<T>::value) {
    if (value.is_null()) return std::nullopt;
    return from_value<typename T::value_type>(std::move(value));
  } else {
    return value.template get<T>();
  }
}

}  // namespace detail

// The payload bytes of a value. Failures: UnsupportedEncoding; Json or MsgPackEncode
// for what the writer would not read back (a text or key that is not UTF-8, a
// MessagePack length past 4 GiB - 1); Blob.
[[nodiscard]] Result<Bytes> serialize(const Value& value, std::string_view content_type);

template <typename T>
[[nodiscard]] Result<Bytes> serialize(const T& value, std::string_view content_type) {
  try {
    return serialize(detail::to_value(value), content_type);
  } catch (const std::exception& e) {
    return std::unexpected(detail::conversion_error(content_type, false, e.what()));
  }
}

// The typed value read from a payload. Blob content types give only texts, bytes and
// value trees; other types are Blob(UnsupportedType). A JSON or MessagePack payload
// whose tree would take more than kMaxTreeBytes, or holding a number that does not fit
// its target exactly, is the content type's reader error (Json, MsgPackDecode).
template <typename T = Value>
[[nodiscard]] Result<T> deserialize(std::span<const std::uint8_t> payload, std::string_view content_type) {
  auto value = detail::decode(payload, content_type, detail::blob_target<T>());
  if (!value) return std::unexpected(std::move(value.error()));
  try {
    return detail::from_value<T>(std::move(*value));
  } catch (const std::exception& e) {
    return std::unexpected(detail::conversion_error(content_type, true, e.what()));
  }
}

struct Message {
  std::string topic;
  Bytes payload;
  Attributes attr;

  Message() = default;
  // No checks: the topic and payload are taken as they are. The default is written
  // `Attributes()`, not `{}`: GCC 12 destroys a braced default argument twice when the
  // call stands inside a co_await expression.
  Message(std::string topic_, Bytes payload_, Attributes attr_ = Attributes())
      : topic(std::move(topic_)), payload(std::move(payload_)), attr(std::move(attr_)) {}

  // Encodes `value` by the attributes' content type (defaults: JSON, made now) and
  // compresses it by their content encoding, which stays as given.
  template <typename T>
  [[nodiscard]] static Result<Message> from_value(std::string topic, const T& value,
                                                  std::optional<Attributes> attr = std::nullopt) {
    Attributes attributes = attr ? std::move(*attr) : Attributes{};
    auto payload = serialize(value, attributes.content_type);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return from_payload(std::move(topic), std::move(*payload), std::move(attributes));
  }
  template <typename T>
  [[nodiscard]] static Result<Message> from_value_content_type(std::string topic, const T& value,
                                                               std::string_view content_type) {
    return from_value(std::move(topic), value, Attributes::with_content_type(content_type));
  }

  // Undoes the compression that content_encoding names and clears it. None when the
  // message names no known compression; on failure the message is unchanged.
  [[nodiscard]] Result<std::optional<CompressionType>> decompress();

  [[nodiscard]] bool is_expired() const { return attr.is_expired(); }

  friend bool operator==(const Message&, const Message&) = default;

 private:
  [[nodiscard]] static Result<Message> from_payload(std::string topic, Bytes encoded, Attributes attr);
};

// Diagnostic rendering listing topic, payload and attr.
[[nodiscard]] std::string to_string(const Message& message);

}  // namespace corvane

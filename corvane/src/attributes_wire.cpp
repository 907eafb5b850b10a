// AttributesWire: the attributes as a MessagePack map (or, when read, the same fields
// as a positional array).

#include "codec.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

namespace corvane {
namespace detail {
namespace {

// The wire fields in their positional order.
enum class Field : std::uint8_t {
  Timestamp,
  TimestampNsec,
  ContentType,
  ContentEncoding,
  ReplyTo,
  CorrelationId,
  Status,
  Code,
  Expiration,
  User,
};
// Indexed by Field's numeric value, so this list must keep the enumerator order; name_of,
// field_named and the positional array form all rely on it.
constexpr std::array<std::string_view, 10> kFieldNames = {
    "timestamp",      "timestamp-nsec", "content-type", "content-encoding", "reply-to",
    "correlation-id", "status",         "code",         "expiration",       "user",
};

std::string_view name_of(Field field) { return kFieldNames[static_cast<std::size_t>(field)]; }

// The message names the wire key, for example "invalid type for `code`: expected a 32-bit signed
// integer".
Error invalid(Field field, std::string_view expected) {
  return Error::msgpack_decode(fmt::format("invalid type for `{}`: expected {}", name_of(field), expected));
}

Result<std::string> read_text(const Value& value, Field field) {
  // Nil never reaches here except for content-type, so a nil content-type is reported as a wrong
  // type.
  if (!value.is_string()) return std::unexpected(invalid(field, "a string"));
  return value.get<std::string>();
}

// The tree's integers as they are: its typed conversions throw on what does not fit.
std::optional<std::uint64_t> unsigned_value(const Value& value) {
  // Reading through the typed pointers avoids the throwing conversions; floats, negative signed
  // integers and every other type give nullopt.
  if (const auto* number = value.get_ptr<const std::uint64_t*>()) return *number;
  if (const auto* number = value.get_ptr<const std::int64_t*>(); number != nullptr && *number >= 0) {
    return static_cast<std::uint64_t>(*number);
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed_value(const Value& value) {
  if (const auto* number = value.get_ptr<const std::uint64_t*>()) {
    // Unsigned values above the largest int64_t are refused instead of wrapping negative.
    if (!std::in_range<std::int64_t>(*number)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
  }
  if (const auto* number = value.get_ptr<const std::int64_t*>()) return *number;
  return std::nullopt;
}

// Any number, to the nearest double: the wire's seconds are a float.
std::optional<double> seconds_value(const Value& value) {
  // Floats pass unchanged, while integers become the nearest double, which rounds values above
  // 2^53.
  if (const auto* number = value.get_ptr<const double*>()) return *number;
  if (const auto* number = value.get_ptr<const std::uint64_t*>()) return static_cast<double>(*number);
  if (const auto* number = value.get_ptr<const std::int64_t*>()) return static_cast<double>(*number);
  return std::nullopt;
}

// Non-negative integers up to `max`.
Result<std::uint64_t> read_unsigned(const Value& value, Field field, std::uint64_t max) {
  const auto number = unsigned_value(value);
  if (!number || *number > max) {
    // The bound appears in the message, for example "an unsigned integer up to 4294967295".
    return std::unexpected(invalid(field, fmt::format("an unsigned integer up to {}", max)));
  }
  return *number;
}

Result<Duration> read_duration(const Value& value) {
  constexpr auto field = Field::Expiration;
  const Value* secs = nullptr;
  const Value* nanos = nullptr;
  // Accepts a two-element [secs, nanos] array or a map holding both keys; other keys in the map
  // are ignored.
  if (value.is_array() && value.size() == 2) {
    secs = &value[0];
    nanos = &value[1];
  } else if (value.is_object()) {
    const auto s = value.find("secs");
    const auto n = value.find("nanos");
    if (s != value.end()) secs = &*s;
    if (n != value.end()) nanos = &*n;
  }
  if (secs == nullptr || nanos == nullptr) return std::unexpected(invalid(field, "a map of `secs` and `nanos`"));
  const auto whole = read_unsigned(*secs, field, std::numeric_limits<std::uint64_t>::max());
  // Nanos may exceed one second up to the 32-bit limit; from_parts carries the excess, so secs 1
  // and nanos 1500000000 become 2 s and 500000000 ns.
  const auto fraction = read_unsigned(*nanos, field, std::numeric_limits<std::uint32_t>::max());
  // A bad secs value is reported before a bad nanos value.
  if (!whole) return std::unexpected(whole.error());
  if (!fraction) return std::unexpected(fraction.error());
  const auto duration = Duration::from_parts(*whole, *fraction);
  // Fails only when the carried seconds push secs past the 64-bit limit.
  if (!duration) return std::unexpected(Error::msgpack_decode("`expiration` overflows"));
  return *duration;
}

Result<UserMap> read_user(const Value& value) {
  if (!value.is_object()) return std::unexpected(invalid(Field::User, "a map of strings"));
  UserMap user;
  for (const auto& [key, item] : value.items()) {
    // One non-string value rejects the whole map, so no partial user map is kept.
    if (!item.is_string()) return std::unexpected(invalid(Field::User, "a map of strings"));
    // If a key repeats, insert_or_assign keeps the later value.
    user.insert_or_assign(key, item.get<std::string>());
  }
  return user;
}

// The fields as read, before the timestamp rule is applied.
struct WireFields {
  // The timestamp parts are kept raw until every field is read, because `timestamp-nsec` may come
  // before or after `timestamp`.
  std::optional<double> timestamp;
  std::optional<std::uint64_t> timestamp_nsec;
  // Kept apart from attr so that a missing content-type can be detected; it is the one required
  // field.
  std::optional<std::string> content_type;
  Attributes attr;
};

// Applies one field; nil counts as absent for every optional field.
std::optional<Error> read_field(WireFields& fields, Field field, const Value& value) {
  // Nil means absent for every field except content-type, which then fails as a wrong type instead
  // of being reported missing.
  if (value.is_null() && field != Field::ContentType) return std::nullopt;
  auto& attr = fields.attr;
  const auto set_text = [&](std::optional<std::string>& target) -> std::optional<Error> {
    auto text = read_text(value, field);
    if (!text) return text.error();
    target = std::move(*text);
    return std::nullopt;
  };
  switch (field) {
    case Field::Timestamp:
      // Any numeric kind is accepted, since writers may send whole seconds as an integer.
      fields.timestamp = seconds_value(value);
      if (!fields.timestamp) return invalid(field, "a number");
      return std::nullopt;
    case Field::TimestampNsec: {
      const auto nanos = read_unsigned(value, field, std::numeric_limits<std::uint32_t>::max());
      if (!nanos) return nanos.error();
      fields.timestamp_nsec = *nanos;
      return std::nullopt;
    }
    case Field::ContentType: return set_text(fields.content_type);
    case Field::ContentEncoding: return set_text(attr.content_encoding);
    case Field::ReplyTo: return set_text(attr.reply_to);
    case Field::CorrelationId: return set_text(attr.correlation_id);
    case Field::Status: {
      // A non-string value and an unknown name give the same error.
      const auto status = value.is_string() ? parse_status(value.get_ref<const std::string&>()) : std::nullopt;
      if (!status) return invalid(field, "one of `ok`, `continue`, `error`");
      attr.status = *status;
      return std::nullopt;
    }
    case Field::Code: {
      const auto number = signed_value(value);
      // The 64-bit value is range-checked before narrowing, so an out-of-range code is refused
      // instead of truncated.
      if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
          *number > std::numeric_limits<std::int32_t>::max()) {
        return invalid(field, "a 32-bit signed integer");
      }
      attr.code = static_cast<std::int32_t>(*number);
      return std::nullopt;
    }
    case Field::Expiration: {
      auto duration = read_duration(value);
      if (!duration) return duration.error();
      attr.expiration = *duration;
      return std::nullopt;
    }
    case Field::User: {
      auto user = read_user(value);
      if (!user) return user.error();
      attr.user = std::move(*user);
      return std::nullopt;
    }
  }
  // Reached only for a value outside the Field enumerators, which sets nothing.
  return std::nullopt;
}

std::optional<Field> field_named(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    // This is a linear, exact and case-sensitive match over the ten names.
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

}  // namespace

// from_attributes_wire passes this to unpack_value to decide which top-level entries it keeps.
bool is_field_name(std::string_view name) { return field_named(name).has_value(); }

namespace {

Result<Timestamp> wire_timestamp(const WireFields& fields) {
  // A message with no timestamp is stamped with the time it is read, and a lone `timestamp-nsec`
  // is then ignored.
  if (!fields.timestamp) return Timestamp::now();
  // Example: timestamp 12.75 with nsec 750000123 gives 12 s and 750000123 ns, while without nsec
  // the float gives 12 s and 750000000 ns.
  const auto timestamp = fields.timestamp_nsec
                             ? Timestamp::from_seconds_and_nanos(*fields.timestamp, *fields.timestamp_nsec)
                             : Timestamp::from_seconds(*fields.timestamp);
  // Reached for negative or NaN seconds, seconds too large for 64 bits, or nanos that overflow the
  // seconds when carried.
  if (!timestamp) return std::unexpected(Error::msgpack_decode("`timestamp` out of range"));
  return *timestamp;
}

}  // namespace

void pack_attributes(Packer& packer, const Attributes& attr) {
  const auto pack_text = [&](std::string_view key, std::string_view text) {
    pack_str(packer, key);
    pack_str(packer, text, "attribute", key);
  };
  const bool optional_fields[] = {attr.content_encoding.has_value(),
                                  attr.reply_to.has_value(),
                                  attr.correlation_id.has_value(),
                                  attr.status.has_value(),
                                  attr.code.has_value(),
                                  attr.expiration.has_value(),
                                  !attr.user.empty()};
  // The 3 covers timestamp, timestamp-nsec and content-type, which are always written, and the
  // count must equal the pairs written below; with only reply_to and code set it is 5.
  const auto entries = 3 + static_cast<std::uint32_t>(std::ranges::count(optional_fields, true));
  packer.pack_map(entries);
  pack_str(packer, name_of(Field::Timestamp));
  // The float carries microsecond precision and the exact nanoseconds follow, so a reader that
  // understands both can recover the exact value.
  packer.pack_double(attr.timestamp.as_wire_seconds());
  pack_str(packer, name_of(Field::TimestampNsec));
  packer.pack_uint32(attr.timestamp.since_epoch.nanos);
  pack_text(name_of(Field::ContentType), attr.content_type);
  if (attr.content_encoding) pack_text(name_of(Field::ContentEncoding), *attr.content_encoding);
  if (attr.reply_to) pack_text(name_of(Field::ReplyTo), *attr.reply_to);
  if (attr.correlation_id) pack_text(name_of(Field::CorrelationId), *attr.correlation_id);
  if (attr.status) pack_text(name_of(Field::Status), status_name(*attr.status));
  if (attr.code) {
    pack_str(packer, name_of(Field::Code));
    packer.pack_int32(*attr.code);
  }
  if (attr.expiration) {
    pack_str(packer, name_of(Field::Expiration));
    // This is the map form that read_duration accepts.
    packer.pack_map(2);
    pack_str(packer, "secs");
    packer.pack_uint64(attr.expiration->secs);
    pack_str(packer, "nanos");
    packer.pack_uint32(attr.expiration->nanos);
  }
  // An empty user map is omitted, and reading then leaves user empty.
  if (!attr.user.empty()) {
    pack_str(packer, name_of(Field::User));
    packer.pack_map(msgpack_length(attr.user.size(), "user map"));
    for (const auto& [key, value] : attr.user) {
      pack_str(packer, key, "user attribute key");
      pack_str(packer, value, "user attribute value");
    }
  }
}

Result<Attributes> attributes_from_value(const Value& wire) {
  WireFields fields;
  if (wire.is_object()) {
    // Keys may arrive in any order, unknown ones are skipped, and the first bad field stops the
    // read.
    for (const auto& [key, value] : wire.items()) {
      const auto field = field_named(key);
      if (!field) continue;
      if (auto error = read_field(fields, *field, value)) return std::unexpected(std::move(*error));
    }
  } else if (wire.is_array() && wire.size() <= kFieldNames.size()) {
    for (std::size_t i = 0; i < wire.size(); ++i) {
      if (auto error = read_field(fields, static_cast<Field>(i), wire[i])) return std::unexpected(std::move(*error));
    }
  } else {
    return std::unexpected(Error::msgpack_decode("invalid type: expected an AttributesWire map or array"));
  }
  if (!fields.content_type) return std::unexpected(Error::msgpack_decode("missing field `content-type`"));
  // The timestamp is resolved only after all fields are read, since its two parts may come in
  // either order.
  auto timestamp = wire_timestamp(fields);
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  Attributes attr = std::move(fields.attr);
  attr.timestamp = *timestamp;
  attr.content_type = std::move(*fields.content_type);
  return attr;
}

}  // namespace detail

Result<void> write_attributes_wire(const Attributes& attr, Bytes& out) {
  // Output already in the buffer before this call is kept; only what this call appended is dropped
  // on failure.
  const std::size_t start = out.size();
  try {
    detail::Packer packer(out);
    // Packing failures arrive as exceptions, which are turned into an encode error below.
    detail::pack_attributes(packer, attr);
  } catch (const std::exception& e) {
    // Truncation drops a half-written map, so the buffer never ends in a partial record.
    out.resize(start);
    return std::unexpected(Error::msgpack_encode(e.what()));
  }
  return {};
}

Result<Bytes> to_attributes_wire(const Attributes& attr) {
  Bytes out;
  // This is only an initial capacity; the buffer grows as needed.
  out.reserve(64);
  if (auto written = write_attributes_wire(attr, out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

Result<Attributes> from_attributes_wire(std::span<const std::uint8_t> bytes) {
  // Entries with other keys are skipped whatever they hold: a newer writer may add any.
  auto wire = detail::unpack_value(bytes, {.keep_root_key = detail::is_field_name});
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Unknown keys were already dropped, so field_named skips nothing here except keys the tree
  // kept.
  return detail::attributes_from_value(*wire);
}

}  // namespace corvane

#include "ombud/attributes.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/utf8.hpp"

namespace ombud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Error json_error(std::string text) { return Error(Error::Kind::Json, std::move(text)); }

std::string quoted_key(std::string_view key) { return "\"" + std::string(key) + "\""; }

// One key of the attributes object, read into its field. Null counts as absent for
// every optional field, as the frame's writers emit it for missing values.
Result<double> read_number(const json& value, std::string_view key) {
  if (!value.is_number()) return std::unexpected(json_error(quoted_key(key) + " is not a number"));
  return value.get<double>();  // the parser rejects numbers past the range of a double
}

Result<std::string> read_text(const json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(json_error(quoted_key(key) + " is not a string"));
  return value.get<std::string>();
}

Result<std::int32_t> read_code(const json& value) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)) {
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto number = value.get<std::int64_t>();
    if (number >= kMin && number <= kMax) return static_cast<std::int32_t>(number);
  }
  return std::unexpected(json_error("\"code\" is not a 32-bit integer"));
}

Result<UserMap> read_user(const json& value) {
  if (!value.is_object()) return std::unexpected(json_error("\"user\" is not an object"));
  UserMap user;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_string()) return std::unexpected(json_error("user entry " + quoted_key(key) + " is not a string"));
    user[key] = entry.get<std::string>();
  }
  return user;
}

template <typename T>
Result<std::optional<T>> optional_field(const json& value, Result<T> (*read)(const json&, std::string_view),
                                        std::string_view key) {
  if (value.is_null()) return std::nullopt;
  auto field = read(value, key);
  if (!field) return std::unexpected(std::move(field.error()));
  return std::optional<T>(std::move(*field));
}

// What the parsed tree takes for one parse event, as the allocator hands it out: every
// value a slot in its container (counted twice, for the room a growing vector keeps
// spare), containers and object members their own block, and texts past the short-string
// buffer their characters. An estimate on the high side, so that what the tree really
// holds stays within the budget.
std::size_t tree_cost(json::parse_event_t event, const json& parsed) {
  constexpr std::size_t kBlock = 16;  // the allocator's own share of every block
  constexpr std::size_t kSlot = 2 * sizeof(json);
  constexpr std::size_t kShortText = 15;
  const auto text_cost = [&] {
    const auto size = parsed.is_string() ? parsed.get_ref<const std::string&>().size() : 0;
    return size > kShortText ? size + 1 + kBlock : 0;
  };
  switch (event) {
    case json::parse_event_t::object_start: return kSlot + sizeof(json::object_t) + kBlock;
    case json::parse_event_t::array_start: return kSlot + sizeof(json::array_t) + kBlock;
    case json::parse_event_t::key: return 4 * sizeof(void*) + sizeof(std::string) + sizeof(json) + kBlock + text_cost();
    case json::parse_event_t::value:
      return kSlot + (parsed.is_string() ? sizeof(std::string) + kBlock : 0) + text_cost();
    default: return 0;
  }
}

// Thrown from the parser's callback to stop it once the tree would pass its budget.
struct TreeTooLarge {};

// Parses the frame, noting any key that the top-level object repeats (nlohmann keeps
// the last value silently, but a repeated attribute is ambiguous) and stopping once the
// tree would pass kMaxAttributesTreeBytes.
Result<json> parse_object(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  std::size_t budget = kMaxAttributesTreeBytes;
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    const std::size_t cost = tree_cost(event, parsed);
    if (cost > budget) throw TreeTooLarge{};
    budget -= cost;
    if (event == json::parse_event_t::key && depth == 1 && !repeated &&
        !seen.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  try {
    auto object = json::parse(text, note_keys);
    if (repeated) return std::unexpected(json_error("duplicate key " + quoted_key(*repeated)));
    if (!object.is_object()) return std::unexpected(json_error("the attributes are not a JSON object"));
    return object;
  } catch (const json::exception& error) {
    return std::unexpected(json_error(error.what()));
  } catch (const TreeTooLarge&) {
    return std::unexpected(json_error("the attributes take more memory than one frame may"));
  }
}

// Reads every known key into `attributes`; false with the error on the first bad one.
Result<void> read_field(Attributes& attributes, const std::string& key, const json& value) {
  auto fail = [](Error error) { return std::unexpected(std::move(error)); };
  if (key == "timestamp") {
    auto number = read_number(value, key);
    if (!number) return fail(number.error());
    attributes.timestamp = *number;
  } else if (key == "content-type") {
    auto text = read_text(value, key);
    if (!text) return fail(text.error());
    attributes.content_type = std::move(*text);
  } else if (key == "content-encoding" || key == "reply-to" || key == "correlation-id") {
    auto text = optional_field<std::string>(value, read_text, key);
    if (!text) return fail(text.error());
    auto& field = key == "content-encoding" ? attributes.content_encoding
                  : key == "reply-to"       ? attributes.reply_to
                                            : attributes.correlation_id;
    field = std::move(*text);
  } else if (key == "status") {
    if (value.is_null()) return {};
    const auto status = value.is_string() ? parse_status(value.get<std::string>()) : std::nullopt;
    if (!status) return fail(json_error("\"status\" is not one of \"ok\", \"error\", \"continue\""));
    attributes.status = status;
  } else if (key == "code") {
    if (value.is_null()) return {};
    auto code = read_code(value);
    if (!code) return fail(code.error());
    attributes.code = *code;
  } else if (key == "expiration") {
    auto number = optional_field<double>(value, read_number, key);
    if (!number) return fail(number.error());
    attributes.expiration_seconds = *number;
  } else if (key == "user") {
    auto user = read_user(value);
    if (!user) return fail(user.error());
    attributes.user = std::move(*user);
  }
  return {};
}

}  // namespace

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Error: return "error";
    case Status::Continue: return "continue";
  }
  return "ok";
}

std::optional<Status> parse_status(std::string_view name) {
  for (auto status : {Status::Ok, Status::Error, Status::Continue}) {
    if (status_name(status) == name) return status;
  }
  return std::nullopt;
}

Duration duration_from_seconds(double seconds) {
  // 2^64 is the first double past the range of whole seconds.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(seconds > 0)) return {};
  if (seconds >= kLimit) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint32_t>(std::nearbyint((seconds - whole) * 1e9));
  if (nanos >= 1'000'000'000) {
    secs += 1;
    nanos -= 1'000'000'000;
  }
  return {secs, nanos};
}

double now_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    std::fputs("Time went backwards\n", stderr);
    std::abort();
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  const double seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  return std::round(seconds * 1e6) / 1e6;
}

std::optional<Duration> Attributes::expiration() const {
  if (!expiration_seconds) return std::nullopt;
  return duration_from_seconds(*expiration_seconds);
}

AttributesBuilder& AttributesBuilder::user(UserMap user) {
  attributes_.user = std::move(user);
  return *this;
}

namespace {

// The shortest decimal form that reads back to the same double (std::to_chars), with
// ".0" after a whole number as the rest of the bus writes it; null when not finite.
// The JSON library's own number writer is not always shortest.
void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 32> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const std::string_view text(digits.data(), written.ptr);
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Writes the object key by key, in wire order; texts and the user map go through the
// JSON library, so escaping and the UTF-8 check stay its own.
std::string write_object(const Attributes& attributes, ordered_json::error_handler_t on_bad_utf8) {
  std::string out = "{";
  const auto key = [&out](std::string_view name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  const auto json_value = [&](std::string_view name, const ordered_json& value) {
    key(name);
    out += value.dump(-1, ' ', false, on_bad_utf8);
  };
  const auto number = [&](std::string_view name, double value) {
    key(name);
    append_number(out, value);
  };
  number("timestamp", attributes.timestamp);
  json_value("content-type", attributes.content_type);
  if (attributes.content_encoding) json_value("content-encoding", *attributes.content_encoding);
  if (attributes.reply_to) json_value("reply-to", *attributes.reply_to);
  if (attributes.correlation_id) json_value("correlation-id", *attributes.correlation_id);
  if (attributes.status) json_value("status", status_name(*attributes.status));
  if (attributes.code) json_value("code", *attributes.code);
  if (attributes.expiration_seconds) number("expiration", *attributes.expiration_seconds);
  if (!attributes.user.empty()) json_value("user", attributes.user);
  out += '}';
  return out;
}

}  // namespace

Result<std::string> to_json(const Attributes& attributes) {
  try {
    return write_object(attributes, ordered_json::error_handler_t::strict);  // invalid UTF-8 throws
  } catch (const ordered_json::exception& error) {
    return std::unexpected(json_error(error.what()));
  }
}

std::string to_string(const Attributes& attributes) {
  return write_object(attributes, ordered_json::error_handler_t::replace);
}

Result<Attributes> from_json(std::string_view text) {
  // A frame that is not UTF-8 reads as empty text, which is no JSON at all.
  auto object = parse_object(common::is_valid_utf8(text) ? text : std::string_view());
  if (!object) return std::unexpected(std::move(object.error()));
  for (const char* required : {"timestamp", "content-type"}) {
    if (!object->contains(required)) return std::unexpected(json_error("missing key " + quoted_key(required)));
  }
  Attributes attributes;
  for (const auto& [key, value] : object->items()) {
    if (auto read = read_field(attributes, key, value); !read) return std::unexpected(std::move(read.error()));
  }
  return attributes;
}

}  // namespace ombud

/*
 * Turns a parsed `mqtt` configuration section into a `Config` and prints configurations back as
 * compact one-line text with secrets masked. `read_config` wraps the section in a `Table`, whose
 * readers fill each field only when its key is present, so absent keys keep the defaults of
 * `Config`. Nested `lwt` and `ssl` tables get their own `Table` with a longer key path, so every
 * error names the full dotted key. Each reader returns an error text rather than throwing, and the
 * first failure stops the read.
 */
#include "corvane/mqtt/config.hpp"

#include <fmt/format.h>
#include <array>
#include <limits>
#include <span>
#include <utility>

namespace corvane::mqtt {
namespace {

using ReadResult = std::expected<void, std::string>;

// Printed in place of any set password so that printed configurations never show it.
constexpr std::string_view kMasked = "*****";

// What a reader found instead of what it expected, in the reader's usual words.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::string:
      // The string is dumped rather than copied so that it shows in quotes and bytes that are not
      // UTF-8 are replaced instead of failing.
      return fmt::format("string {}", value.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// For example, `qos = "1"` gives "invalid type: string "1", expected u32 for key `mqtt.qos`".
std::unexpected<std::string> invalid_type(const Value& value, std::string_view expected, std::string_view key) {
  return std::unexpected(fmt::format("invalid type: {}, expected {} for key `{}`", describe(value), expected, key));
}

// Reads the fields of one table: each reader fills its target when the key is present.
class Table {
 public:
  // Keeps only a reference to `table`, which must outlive this object; `path` is the key prefix
  // with its trailing dot.
  Table(const Value& table, std::string path) : table_(table), path_(std::move(path)) {}

  [[nodiscard]] const Value* find(std::string_view key) const {
    const auto it = table_.find(key);
    return it == table_.end() ? nullptr : &*it;
  }
  // For example, the prefix "mqtt.lwt." and the key "qos" give "mqtt.lwt.qos".
  [[nodiscard]] std::string key_path(std::string_view key) const { return path_ + std::string(key); }

  ReadResult boolean(std::string_view key, bool& out) const {
    const Value* value = find(key);
    // An absent key leaves `out` at its default; a present null is not absent here and fails the
    // type check.
    if (value == nullptr) return {};
    if (!value->is_boolean()) return invalid_type(*value, "a boolean", key_path(key));
    out = value->get<bool>();
    return {};
  }

  ReadResult text(std::string_view key, std::string& out) const {
    const Value* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) return invalid_type(*value, "a string", key_path(key));
    out = value->get<std::string>();
    return {};
  }

  template <typename T>
  ReadResult unsigned_number(std::string_view key, T& out) const {
    const Value* value = find(key);
    if (value == nullptr) return {};
    return read_unsigned(*value, key_path(key), out);
  }

  // A null value counts as absent, as for every optional key.
  template <typename T>
  ReadResult optional(std::string_view key, std::optional<T>& out,
                      ReadResult (Table::*read)(std::string_view, T&) const) const {
    const Value* value = find(key);
    if (value == nullptr || value->is_null()) return {};
    // Parsing into a local value leaves `out` unchanged when the inner reader fails.
    T parsed{};
    if (auto ok = (this->*read)(key, parsed); !ok) return ok;
    out = std::move(parsed);
    return {};
  }

  template <typename T>
  static ReadResult read_unsigned(const Value& value, const std::string& key, T& out) {
    // The type name only tells 32-bit from 64-bit targets, and it appears in every error below.
    const auto expected = std::numeric_limits<T>::digits == 32 ? "u32" : "u64";
    // Floating-point values fail here even when they are whole, such as `1.0`.
    if (!value.is_number_integer()) return invalid_type(value, expected, key);
    // Negative numbers are caught before the unsigned read below, which would otherwise wrap them
    // to huge values; for example, `-1` gives "invalid value: integer `-1`, expected u32".
    if (!value.is_number_unsigned()) {
      const auto number = value.get<std::int64_t>();
      if (number < 0) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected {} for key `{}`", number, expected, key));
      }
    }
    const auto number = value.get<std::uint64_t>();
    // For a `std::uint32_t` target, 4294967296 exceeds the maximum 4294967295 and is rejected
    // instead of being truncated.
    if (number > std::numeric_limits<T>::max()) {
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected {} for key `{}`", number, expected, key));
    }
    out = static_cast<T>(number);
    return {};
  }

 private:
  const Value& table_;
  std::string path_;
};

// Matches the string exactly against each spelling, so only the listed capitalizations are
// accepted; a null value is a type error, not absent.
template <typename E, std::size_t N>
ReadResult read_variant(const Table& table, std::string_view key, E& out,
                        const std::array<std::pair<std::string_view, E>, N>& spellings) {
  const Value* value = table.find(key);
  if (value == nullptr) return {};
  if (!value->is_string()) return invalid_type(*value, "a string", table.key_path(key));
  const auto text = value->get<std::string>();
  for (const auto& [spelling, variant] : spellings) {
    if (text == spelling) {
      out = variant;
      return {};
    }
  }
  // Builds the accepted list for the error; for persistence `FILE` it reads "`File`, `file`,
  // `None`, `none`".
  std::string accepted;
  for (const auto& [spelling, variant] : spellings) {
    accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", spelling);
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of {} for key `{}`", text, accepted, table.key_path(key)));
}

constexpr std::array<std::pair<std::string_view, Persistence>, 4> kPersistenceSpellings{{
    {"File", Persistence::File},
    {"file", Persistence::File},
    {"None", Persistence::None},
    {"none", Persistence::None},
}};

constexpr std::array<std::pair<std::string_view, MqttV3Serialization>, 6> kSerializationSpellings{{
    {"Auto", MqttV3Serialization::Auto},
    {"auto", MqttV3Serialization::Auto},
    {"MsgPack", MqttV3Serialization::MsgPack},
    {"msgpack", MqttV3Serialization::MsgPack},
    {"Json", MqttV3Serialization::Json},
    {"json", MqttV3Serialization::Json},
}};

// `key` is the full path, so the message names the table itself, such as `mqtt.lwt`.
ReadResult require_table(const Value& value, std::string_view key) {
  if (!value.is_object()) return invalid_type(value, "a table", key);
  return {};
}

// An empty sequence yields no levels; an error for any element names the sequence's key, not the
// element's position.
std::expected<std::vector<std::uint32_t>, std::string> read_sub_qos(const Value& value, const std::string& key) {
  if (!value.is_array()) return invalid_type(value, "a sequence", key);
  std::vector<std::uint32_t> levels;
  for (const auto& entry : value) {
    std::uint32_t level = 0;
    if (auto ok = Table::read_unsigned(entry, key, level); !ok) return std::unexpected(ok.error());
    levels.push_back(level);
  }
  return levels;
}

std::expected<Bytes, std::string> read_payload(const Value& value, const std::string& key) {
  if (!value.is_array()) return invalid_type(value, "a sequence of bytes", key);
  Bytes payload;
  for (const auto& entry : value) {
    std::uint64_t byte = 0;
    // Each byte is first read as a u64, so negative values and non-integers get the usual messages
    // before the 255 check; 256 then fails as "expected u8".
    if (auto ok = Table::read_unsigned(entry, key, byte); !ok) return std::unexpected(ok.error());
    if (byte > 255)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8 for key `{}`", byte, key));
    payload.push_back(static_cast<std::uint8_t>(byte));
  }
  return payload;
}

std::expected<LwtMessageConfig, std::string> read_lwt(const Value& value, const std::string& path) {
  if (auto ok = require_table(value, path); !ok) return std::unexpected(ok.error());
  const Table table(value, path + ".");
  LwtMessageConfig lwt;
  // Both keys are checked for presence before any type is checked, so a missing `payload` is
  // reported even when `topic` has the wrong type.
  for (const auto key : {"topic", "payload"}) {
    if (table.find(key) == nullptr) return std::unexpected(fmt::format("missing field `{}` in `{}`", key, path));
  }
  if (auto ok = table.text("topic", lwt.topic); !ok) return std::unexpected(ok.error());
  auto payload = read_payload(*table.find("payload"), table.key_path("payload"));
  if (!payload) return std::unexpected(payload.error());
  lwt.payload = std::move(*payload);
  // `qos` may be left out and then keeps the default of `LwtMessageConfig`.
  if (auto ok = table.unsigned_number("qos", lwt.qos); !ok) return std::unexpected(ok.error());
  return lwt;
}

std::expected<SslConfig, std::string> read_ssl(const Value& value, const std::string& path) {
  if (auto ok = require_table(value, path); !ok) return std::unexpected(ok.error());
  const Table table(value, path + ".");
  SslConfig ssl;
  // Pointers into the local `ssl` let one loop fill every optional text field; `ssl` is returned
  // by value only after both loops end.
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"trust_store", &ssl.trust_store},
      {"key_store", &ssl.key_store},
      {"private_key", &ssl.private_key},
      {"private_key_password", &ssl.private_key_password},
      {"enabled_cipher_suites", &ssl.enabled_cipher_suites},
      {"ca_path", &ssl.ca_path},
  };
  for (const auto& [key, field] : texts) {
    if (auto ok = table.optional(key, *field, &Table::text); !ok) return std::unexpected(ok.error());
  }
  const std::pair<std::string_view, std::optional<bool>*> flags[] = {
      {"enable_server_cert_auth", &ssl.enable_server_cert_auth},
      {"verify", &ssl.verify},
      {"disable_default_trust_store", &ssl.disable_default_trust_store},
  };
  // Flags are read after all texts, so an error in a text key is reported first.
  for (const auto& [key, field] : flags) {
    if (auto ok = table.optional(key, *field, &Table::boolean); !ok) return std::unexpected(ok.error());
  }
  return ssl;
}

// Reads an optional nested table with `read` when present and not null.
template <typename T, typename Read>
ReadResult nested(const Table& table, std::string_view key, std::optional<T>& out, Read read) {
  const Value* value = table.find(key);
  if (value == nullptr || value->is_null()) return {};
  // `read` receives the path without a trailing dot, and each nested reader adds its own.
  auto parsed = read(*value, table.key_path(key));
  if (!parsed) return std::unexpected(parsed.error());
  out = std::move(*parsed);
  return {};
}

Value printed_ssl(const SslConfig& ssl) {
  Value out = Value::object();
  // Fields left unset are left out of the printed table instead of being written as null.
  const auto put = [&](std::string_view key, const auto& field) {
    if (field) out[std::string(key)] = *field;
  };
  put("trust_store", ssl.trust_store);
  put("key_store", ssl.key_store);
  put("private_key", ssl.private_key);
  // Only whether a password is set is shown, never its value.
  if (ssl.private_key_password) out["private_key_password"] = kMasked;
  put("enabled_cipher_suites", ssl.enabled_cipher_suites);
  put("enable_server_cert_auth", ssl.enable_server_cert_auth);
  put("verify", ssl.verify);
  put("ca_path", ssl.ca_path);
  put("disable_default_trust_store", ssl.disable_default_trust_store);
  return out;
}

std::string_view persistence_name(Persistence persistence) {
  // Any value other than `File` prints as "None".
  return persistence == Persistence::File ? "File" : "None";
}

std::string_view serialization_name(MqttV3Serialization serialization) {
  switch (serialization) {
    case MqttV3Serialization::Auto: return "Auto";
    case MqttV3Serialization::Json: return "Json";
    case MqttV3Serialization::MsgPack: break;
  }
  // Reached for `MsgPack` and also for any value outside the listed enumerators.
  return "MsgPack";
}

// Texts from the command line need not be UTF-8: such bytes print as U+FFFD rather than
// failing the whole line.
std::string compact(const Value& value) {
  std::string text;
  text.reserve(128);
  // Indentation -1 writes the whole value on one line.
  text = value.dump(-1, ' ', false, Value::error_handler_t::replace);
  return text;
}

}  // namespace

std::string dflt_uri() { return "tcp://localhost:1883"; }

std::string to_string(const SslConfig& ssl) { return compact(printed_ssl(ssl)); }

// Unlike SSL fields, a missing `lwt` prints as null, while missing `user_name` and `ssl` are left
// out entirely.
std::string to_string(const Config& config) {
  Value out = Value::object();
  out["enabled"] = config.enabled;
  out["uri"] = config.uri;
  out["version"] = config.version;
  out["client_id"] = config.client_id;
  if (config.user_name) out["user_name"] = *config.user_name;
  if (config.password) out["password"] = kMasked;
  out["persistence"] = persistence_name(config.persistence);
  out["serialization"] = serialization_name(config.serialization);
  out["queue_size"] = config.queue_size;
  out["qos"] = config.qos;
  out["sub_qos"] = config.sub_qos;
  if (config.lwt) {
    Value payload = Value::array();
    // The payload prints as a sequence of numbers, the same form `read_payload` accepts.
    for (const auto byte : config.lwt->payload) payload.push_back(byte);
    out["lwt"] = Value::object({{"topic", config.lwt->topic}, {"payload", payload}, {"qos", config.lwt->qos}});
  } else {
    out["lwt"] = nullptr;
  }
  if (config.ssl) out["ssl"] = printed_ssl(*config.ssl);
  return compact(out);
}

std::expected<Config, std::string> read_config(const Value& section) {
  if (auto ok = require_table(section, "mqtt"); !ok) return std::unexpected(ok.error());
  const Table table(section, "mqtt.");
  Config config;
  // Every reader in this list runs, in order, before any result is checked; the loop below then
  // reports the first failure in that order, and a partly filled `config` is dropped.
  const ReadResult steps[] = {
      table.boolean("enabled", config.enabled),
      table.text("uri", config.uri),
      table.unsigned_number("version", config.version),
      table.text("client_id", config.client_id),
      table.optional("user_name", config.user_name, &Table::text),
      table.optional("password", config.password, &Table::text),
      read_variant(table, "persistence", config.persistence, kPersistenceSpellings),
      read_variant(table, "serialization", config.serialization, kSerializationSpellings),
      table.unsigned_number("queue_size", config.queue_size),
      table.unsigned_number("qos", config.qos),
  };
  for (const auto& step : steps) {
    if (!step) return std::unexpected(step.error());
  }
  // Unlike `lwt` and `ssl`, a null `sub_qos` is present and fails as "expected a sequence".
  if (const Value* sub_qos = table.find("sub_qos")) {
    auto levels = read_sub_qos(*sub_qos, table.key_path("sub_qos"));
    if (!levels) return std::unexpected(levels.error());
    config.sub_qos = std::move(*levels);
  }
  // Null or missing `lwt` and `ssl` tables leave these fields empty.
  if (auto ok = nested(table, "lwt", config.lwt, read_lwt); !ok) return std::unexpected(ok.error());
  if (auto ok = nested(table, "ssl", config.ssl, read_ssl); !ok) return std::unexpected(ok.error());
  return config;
}

}  // namespace corvane::mqtt

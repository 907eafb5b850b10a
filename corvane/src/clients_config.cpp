/*
 * Reads the client configuration's mqtt and ombu sections from TOML or JSON text or from a file.
 * Both formats are turned into the same value tree and read by read_tree, so a key means the same
 * in either. TOML tables go through to_value first, and JSON goes through a parser that refuses
 * repeated keys. from_file picks the format by extension and otherwise tries TOML, then JSON.
 * system_config reads the app's config file if one is found and otherwise returns an empty Config.
 */
#include "corvane/clients_config.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/utf8.hpp"
#include "corvane/config.hpp"

namespace corvane::config {
namespace {

using ReadResult = std::expected<Config, std::string>;

// A TOML node as a value tree, so that one reader serves both formats. Dates and times
// become their TOML text, which no key here accepts.
Value to_value(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Value out = Value::object();
    for (const auto& [key, child] : *table) out[std::string(key.str())] = to_value(child);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Value out = Value::array();
    for (const auto& child : *array) out.push_back(to_value(child));
    return out;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return integer->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  // Only dates and times remain here; they are written out as their TOML text.
  std::ostringstream text;
  node.visit([&](const auto& leaf) { text << leaf; });
  return text.str();
}

std::expected<OmbuConfig, std::string> read_ombu(const Value& section) {
  if (!section.is_object()) return std::unexpected("invalid type: expected a table for key `ombu`");
  OmbuConfig ombu;
  // `enabled` is optional and must be a boolean; other keys in the section are ignored.
  if (const auto it = section.find("enabled"); it != section.end()) {
    if (!it->is_boolean()) return std::unexpected("invalid type: expected a boolean for key `ombu.enabled`");
    ombu.enabled = it->get<bool>();
  }
  return ombu;
}

// Both sections from a tree; the reader's message on failure.
ReadResult read_tree(const Value& tree) {
  if (!tree.is_object()) return std::unexpected("invalid type: expected a table at the top level");
  Config config;
  // An absent or null section stays unset, which lets get_config_from_args fill it from the system
  // config.
  if (const auto it = tree.find("mqtt"); it != tree.end() && !it->is_null()) {
    auto section = mqtt::read_config(*it);
    if (!section) return std::unexpected(section.error());
    config.mqtt = std::move(*section);
  }
  if (const auto it = tree.find("ombu"); it != tree.end() && !it->is_null()) {
    auto section = read_ombu(*it);
    if (!section) return std::unexpected(section.error());
    config.ombu = *section;
  }
  return config;
}

// nlohmann keeps the last of two equal keys silently; a repeated key is ambiguous, so
// it is refused at any depth.
std::expected<Value, std::string> parse_json_strict(std::string_view text) {
  // One key set per open object, so equal keys in sibling or nested objects are not counted as
  // repeats.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  const Value::parser_callback_t note_keys = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) {
    if (event == Value::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == Value::parse_event_t::object_end && !open.empty()) {
      open.pop_back();
    } else if (event == Value::parse_event_t::key && !open.empty() && !repeated &&
               !open.back().insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    // Returning true keeps every parsed value, so parsing always runs to the end.
    return true;
  };
  try {
    auto tree = Value::parse(text, note_keys);
    // A syntax error throws first; a duplicate is reported only for text that otherwise parses.
    if (repeated) return std::unexpected(fmt::format("duplicate key `{}`", *repeated));
    return tree;
  } catch (const Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Value, std::string> parse_toml(std::string_view text) {
  try {
    const auto table = toml::parse(text);
    return to_value(table);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    // The error message carries the location where the parse failed.
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(), where.line, where.column));
  }
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(Error::io(std::make_error_code(std::errc::is_a_directory)));
  std::ifstream file(path, std::ios::binary);
  // The errno left by the failed open becomes the I/O error.
  if (!file) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return std::unexpected(Error::io(std::make_error_code(std::errc::io_error)));
  auto text = std::move(contents).str();
  // Text that is not valid UTF-8 is reported as an I/O error before any parsing.
  if (!common::is_valid_utf8(text)) return std::unexpected(Error::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Result<Config> Config::from_toml(std::string_view text) {
  auto tree = parse_toml(text);
  if (!tree) return std::unexpected(Error::toml_decode(tree.error()));
  auto config = read_tree(*tree);
  if (!config) return std::unexpected(Error::toml_decode(config.error()));
  return *config;
}

Result<Config> Config::from_json(std::string_view text) {
  auto tree = parse_json_strict(text);
  if (!tree) return std::unexpected(Error::json(tree.error()));
  auto config = read_tree(*tree);
  if (!config) return std::unexpected(Error::json(config.error()));
  return *config;
}

Result<Config> Config::from_text(std::string_view text) {
  auto toml = from_toml(text);
  // Example: a JSON object fails as TOML and then succeeds as JSON; when both fail, the TOML error
  // is returned.
  if (toml) return toml;
  if (auto json = from_json(text)) return json;
  return toml;
}

Result<Config> Config::from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The extension comparison is case-sensitive, so ".TOML" falls through to from_text.
  const auto extension = path.extension().string();
  if (extension == ".toml") return from_toml(*text);
  if (extension == ".json") return from_json(*text);
  return from_text(*text);
}

Result<Config> Config::system_config() {
  const auto found = find_config_for_app(kLibraryAppName, kClientConfigFile);
  // Finding no system file is not an error; an empty Config leaves both sections unset.
  if (!found) return Config{};
  return from_file(*found);
}

}  // namespace corvane::config

// JSON through nlohmann: its lexer and parser with our own tree building (bounded
// nesting, linear objects), and its compact writer.

#include "codec.hpp"
#include "codec_tree.hpp"

namespace corvane::detail {
namespace {

// The event interface that nlohmann's parser drives.
class JsonEvents {
 public:
  // The builder charges the caller's budget by reference, so one TreeBudget passed to several
  // parses bounds all of them together, since charges never count back.
  explicit JsonEvents(TreeBudget& budget) : tree_("JSON", budget) {}

  bool null() { return built(tree_.value(Value())); }
  bool boolean(bool value) { return built(tree_.value(Value(value))); }
  bool number_integer(Value::number_integer_t value) { return built(tree_.value(Value(value))); }
  bool number_unsigned(Value::number_unsigned_t value) { return built(tree_.value(Value(value))); }
  // The number's source text is dropped; only the parsed double enters the tree.
  bool number_float(Value::number_float_t value, const Value::string_t& /*text*/) {
    return built(tree_.value(Value(value)));
  }
  // The parser's string is moved in rather than copied; the builder then charges its capacity as
  // held memory before keeping it.
  bool string(Value::string_t& value) { return built(tree_.value(Value(std::move(value)))); }
  bool binary(Value::binary_t& value) { return built(tree_.value(Value(std::move(value)))); }
  // The size hint is ignored so that nothing is reserved from it; the builder grows a container
  // only as its items arrive.
  bool start_object(std::size_t /*size*/) { return built(tree_.begin_object()); }
  bool key(Value::string_t& key) { return built(tree_.key(std::move(key))); }
  bool end_object() { return built(tree_.end_container()); }
  bool start_array(std::size_t /*size*/) { return built(tree_.begin_array()); }
  bool end_array() { return built(tree_.end_container()); }
  // Returning false stops nlohmann's parser, so sax_parse returns false and parse_json reports
  // this text.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] Value take() { return tree_.take(); }

 private:
  // Every event passes its builder result through here, so a depth or budget failure stops parsing
  // and its text reaches error().
  bool built(bool ok) {
    if (!ok) error_ = tree_.error();
    return ok;
  }

  TreeBuilder tree_;
  std::string error_;
};

// Walks the containers directly: this runs before every JSON encoding.
bool contains_binary(const Value& value) {
  // Recursive, and stops at the first byte sequence found, so that the rewriting copy is made only
  // for trees that hold bytes.
  switch (value.type()) {
    case Value::value_t::binary: return true;
    case Value::value_t::array:
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (contains_binary(item)) return true;
      }
      return false;
    case Value::value_t::object:
      for (const auto& entry : value.get_ref<const Value::object_t&>()) {
        if (contains_binary(entry.second)) return true;
      }
      return false;
    default: return false;
  }
}

// nlohmann writes byte sequences as {"bytes": [...], "subtype": ...}; the payload
// shape has them as plain arrays of numbers.
Value binary_as_arrays(const Value& value) {
  // Rebuilt as a plain vector of bytes, which becomes an array of numbers: bytes {1, 255} are
  // written as [1,255].
  if (value.is_binary()) return Value(static_cast<const std::vector<std::uint8_t>&>(value.get_binary()));
  if (value.is_array()) {
    Value array = Value::array();
    for (const auto& item : value) array.push_back(binary_as_arrays(item));
    return array;
  }
  if (value.is_object()) {
    Value object = Value::object();
    for (const auto& [key, item] : value.items()) object[key] = binary_as_arrays(item);
    return object;
  }
  return value;
}

}  // namespace

Result<Value> parse_json(std::span<const std::uint8_t> bytes) {
  TreeBudget budget;
  return parse_json(bytes, budget);
}

Result<Value> parse_json(std::span<const std::uint8_t> bytes, TreeBudget& budget) {
  JsonEvents events(budget);
  bool parsed = false;
  try {
    // sax_parse is strict by default, so anything after the one JSON text fails the parse.
    parsed = Value::sax_parse(bytes.begin(), bytes.end(), &events);
  } catch (const std::exception& e) {
    // Anything thrown while parsing, such as an allocation failure, is reported as a Json error
    // too.
    return std::unexpected(Error::json(e.what()));
  }
  if (!parsed) return std::unexpected(Error::json(events.error()));
  return events.take();
}

Result<Bytes> write_json(const Value& value) {
  try {
    // dump() throws on a string that is not valid UTF-8; the catch below turns that into a Json
    // error.
    const std::string text = contains_binary(value) ? binary_as_arrays(value).dump() : value.dump();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());  // copied as one block
    return Bytes(bytes, bytes + text.size());
  } catch (const std::exception& e) {
    return std::unexpected(Error::json(e.what()));
  }
}

}  // namespace corvane::detail

// MessagePack through msgpack-cxx: its packer for the exact forms, and its parser with
// our own tree building, so that no container is allocated from a size that a peer
// merely declares.

#include "codec.hpp"
#include "codec_tree.hpp"
#include "common/utf8.hpp"

#include <fmt/core.h>
#include <array>
#include <bit>

namespace corvane::detail {
namespace {

// The event interface that msgpack-cxx's parser drives.
class MsgPackEvents : public msgpack::null_visitor {
 public:
  explicit MsgPackEvents(TreeBudget& budget) : tree_("MessagePack", budget) {}

  bool visit_nil() { return add(Value()); }
  bool visit_boolean(bool value) { return add(Value(value)); }
  bool visit_positive_integer(std::uint64_t value) { return add(Value(value)); }
  bool visit_negative_integer(std::int64_t value) { return add(Value(value)); }
  bool visit_float32(float value) { return add(Value(static_cast<double>(value))); }
  bool visit_float64(double value) { return add(Value(value)); }
  bool visit_str(const char* data, std::uint32_t size) {
    const std::string_view text(data, size);
    if (!common::is_valid_utf8(text)) return fail("MessagePack string is not valid UTF-8");
    return in_key_ ? set_key(text) : add(Value(std::string(text)));
  }
  bool visit_bin(const char* data, std::uint32_t size) {
    if (in_key_) {
      const std::string_view text(data, size);
      return common::is_valid_utf8(text) ? set_key(text) : fail("MessagePack map key is not valid UTF-8");
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return add(Value::binary(Bytes(bytes, bytes + size)));
  }
  bool visit_ext(const char* /*data*/, std::uint32_t /*size*/) {
    return fail("MessagePack extension types are not supported");
  }
  bool start_array(std::uint32_t /*size*/) { return !in_key_ ? built(tree_.begin_array()) : bad_key(); }
  bool end_array() { return built(tree_.end_container()); }
  bool start_map(std::uint32_t /*size*/) { return !in_key_ ? built(tree_.begin_object()) : bad_key(); }
  bool start_map_key() {
    in_key_ = true;
    return true;
  }
  bool end_map_key() {
    in_key_ = false;
    return true;
  }
  bool end_map() { return built(tree_.end_container()); }
  void parse_error(std::size_t /*parsed*/, std::size_t at) {
    error_ = fmt::format("invalid MessagePack data at byte {}", at);
  }
  void insufficient_bytes(std::size_t /*parsed*/, std::size_t /*at*/) { error_ = "unexpected end of MessagePack data"; }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] Value take() { return tree_.take(); }

 private:
  bool add(Value value) {
    if (in_key_) return bad_key();
    return built(tree_.value(std::move(value)));
  }
  bool set_key(std::string_view key) { return built(tree_.key(std::string(key))); }
  bool built(bool ok) {
    if (!ok) error_ = tree_.error();
    return ok;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool bad_key() { return fail("MessagePack map key is not a string"); }

  TreeBuilder tree_;
  std::string error_;
  bool in_key_ = false;
};

void pack_bytes(Packer& packer, const Value::binary_t& bytes) {
  packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  packer.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace

Packer& Packer::pack_double(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::array<char, 9> bytes{static_cast<char>(0xcb)};
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bits >> (64 - 8 * i));
  sink.write(bytes.data(), bytes.size());
  return *this;
}

void pack_str(Packer& packer, std::string_view text) {
  packer.pack_str(static_cast<std::uint32_t>(text.size()));
  packer.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

namespace {

// Writes a scalar, or the header of an array or map; true for containers.
bool pack_head(Packer& packer, const Value& value) {
  using Type = Value::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: packer.pack_nil(); return false;
    case Type::boolean: value.get<bool>() ? packer.pack_true() : packer.pack_false(); return false;
    case Type::number_integer: {
      const auto number = value.get<std::int64_t>();
      if (number >= 0) {
        packer.pack_uint64(static_cast<std::uint64_t>(number));
      } else {
        packer.pack_int64(number);
      }
      return false;
    }
    case Type::number_unsigned: packer.pack_uint64(value.get<std::uint64_t>()); return false;
    case Type::number_float: packer.pack_double(value.get<double>()); return false;
    case Type::string: pack_str(packer, value.get_ref<const std::string&>()); return false;
    case Type::binary: pack_bytes(packer, value.get_binary()); return false;
    case Type::array: packer.pack_array(static_cast<std::uint32_t>(value.size())); return true;
    case Type::object: packer.pack_map(static_cast<std::uint32_t>(value.size())); return true;
  }
  return false;
}

}  // namespace

// Iterative, so that the depth of a tree never depends on the thread's stack.
void pack_value(Packer& packer, const Value& root) {
  struct Open {
    const Value* container;
    std::size_t next;
  };
  std::vector<Open> open;
  const Value* current = &root;
  while (current != nullptr) {
    if (pack_head(packer, *current)) open.push_back({current, 0});
    current = nullptr;
    while (current == nullptr && !open.empty()) {
      auto& [container, next] = open.back();
      if (next == container->size()) {
        open.pop_back();
      } else if (container->is_array()) {
        current = &container->get_ref<const Value::array_t&>()[next++];
      } else {
        const auto& entry =
            static_cast<const Value::object_t::Container&>(container->get_ref<const Value::object_t&>())[next++];
        pack_str(packer, entry.first);
        current = &entry.second;
      }
    }
  }
}

Result<Value> unpack_value(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  TreeBudget budget;
  return unpack_value(bytes, budget, consumed);
}

Result<Value> unpack_value(std::span<const std::uint8_t> bytes, TreeBudget& budget, std::size_t* consumed) {
  MsgPackEvents events(budget);
  std::size_t offset = 0;
  bool parsed = false;
  try {
    parsed = msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset, events);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msgpack_decode(e.what()));
  }
  if (!parsed) {
    return std::unexpected(Error::msgpack_decode(events.error().empty() ? "invalid MessagePack data" : events.error()));
  }
  if (consumed != nullptr) *consumed = offset;
  return events.take();
}

}  // namespace corvane::detail

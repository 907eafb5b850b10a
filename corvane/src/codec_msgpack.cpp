// MessagePack through msgpack-cxx: its packer for the exact forms, and its parser with
// our own tree building, so that no container is allocated from a size that a peer
// merely declares.

#include "codec.hpp"
#include "codec_tree.hpp"
#include "common/utf8.hpp"

#include <fmt/core.h>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>

namespace corvane::detail {
namespace {

// The event interface that msgpack-cxx's parser drives. With a root key filter, each
// entry of a root map is first chosen by its key: entries whose key the filter does not
// keep (or that is no UTF-8 text at all) are skipped without building or checking
// anything but their MessagePack form.
class MsgPackEvents : public msgpack::null_visitor {
 public:
  MsgPackEvents(TreeBudget& budget, RootKeyFilter keep) : tree_("MessagePack", budget), keep_(keep) {}

  bool visit_nil() { return add(Value()); }
  bool visit_boolean(bool value) { return add(Value(value)); }
  bool visit_positive_integer(std::uint64_t value) { return add(Value(value)); }
  bool visit_negative_integer(std::int64_t value) { return add(Value(value)); }
  bool visit_float32(float value) { return add(Value(static_cast<double>(value))); }
  bool visit_float64(double value) { return add(Value(value)); }
  bool visit_str(const char* data, std::uint32_t size) {
    if (skipping_) return true;
    const std::string_view text(data, size);
    if (choosing_) return choose(text);
    if (!common::is_valid_utf8(text)) return fail("MessagePack string is not valid UTF-8");
    return in_key_ ? set_key(text) : add(Value(std::string(text)));
  }
  bool visit_bin(const char* data, std::uint32_t size) {
    if (skipping_) return true;
    const std::string_view text(data, size);
    if (choosing_) return choose(text);
    if (in_key_) return common::is_valid_utf8(text) ? set_key(text) : fail("MessagePack map key is not valid UTF-8");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return add(Value::binary(Bytes(bytes, bytes + size)));
  }
  bool visit_ext(const char* /*data*/, std::uint32_t /*size*/) {
    if (skipping_ || choosing_) return true;
    return fail("MessagePack extension types are not supported");
  }
  bool start_array(std::uint32_t /*size*/) { return open(false); }
  bool end_array() { return close(); }
  bool start_map(std::uint32_t /*size*/) { return open(true); }
  bool end_map() { return close(); }
  bool start_map_key() {
    if (skipping_) return true;
    if (keep_ != nullptr && depth_ == 1) {
      choosing_ = true;
      kept_ = false;
    } else {
      in_key_ = true;
    }
    return true;
  }
  bool end_map_key() {
    if (choosing_ && skipped_depth_ == 0) {  // the root entry's key is complete
      choosing_ = false;
      skipping_ = !kept_;
    } else if (!skipping_) {
      in_key_ = false;
    }
    return true;
  }
  bool end_map_value() {
    if (skipping_ && skipped_depth_ == 0) skipping_ = false;  // the skipped root entry is complete
    return true;
  }
  void parse_error(std::size_t /*parsed*/, std::size_t at) {
    error_ = fmt::format("invalid MessagePack data at byte {}", at);
  }
  void insufficient_bytes(std::size_t /*parsed*/, std::size_t /*at*/) { error_ = "unexpected end of MessagePack data"; }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] Value take() { return tree_.take(); }

 private:
  bool add(Value value) {
    if (skipping_ || choosing_) return true;
    if (in_key_) return bad_key();
    return built(tree_.value(std::move(value)));
  }
  bool open(bool is_map) {
    if (choosing_) skipping_ = true;  // a container as a root key: the entry is skipped
    if (skipping_) {
      ++skipped_depth_;
      return built(tree_.allow_depth(depth_ + skipped_depth_));
    }
    if (in_key_) return bad_key();
    ++depth_;
    return built(is_map ? tree_.begin_object() : tree_.begin_array());
  }
  bool close() {
    if (skipping_) {
      --skipped_depth_;
      return true;
    }
    --depth_;
    return built(tree_.end_container());
  }
  // The key of a root entry: the entry is kept only for a UTF-8 text that the filter keeps.
  bool choose(std::string_view key) {
    if (!common::is_valid_utf8(key) || !keep_(key)) return true;
    kept_ = true;
    return set_key(key);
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
  RootKeyFilter keep_;
  std::string error_;
  bool in_key_ = false;
  std::size_t depth_ = 0;  // containers being built
  // Choosing a root entry by its key; skipping an entry, and containers open inside it.
  bool choosing_ = false;
  bool kept_ = false;
  bool skipping_ = false;
  std::size_t skipped_depth_ = 0;
};

}  // namespace

Packer& Packer::pack_double(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::array<char, 9> bytes{static_cast<char>(0xcb)};
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bits >> (64 - 8 * i));
  sink.write(bytes.data(), bytes.size());
  return *this;
}

std::uint32_t msgpack_length(std::size_t size, std::string_view what) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error(fmt::format("{} of length {} is longer than MessagePack allows ({})", what, size,
                                        std::numeric_limits<std::uint32_t>::max()));
  }
  return static_cast<std::uint32_t>(size);
}

void pack_str(Packer& packer, std::string_view text, std::string_view what, std::string_view name) {
  const auto length = msgpack_length(text.size(), what);
  if (!common::is_valid_utf8(text)) {
    throw std::invalid_argument(name.empty() ? fmt::format("{} is not valid UTF-8", what)
                                             : fmt::format("{} `{}` is not valid UTF-8", what, name));
  }
  packer.pack_str(length);
  packer.pack_str_body(text.data(), length);
}

void pack_bin(Packer& packer, std::span<const std::uint8_t> bytes) {
  const auto length = msgpack_length(bytes.size(), "byte sequence");
  packer.pack_bin(length);
  packer.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), length);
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
    case Type::binary: pack_bin(packer, value.get_binary()); return false;
    case Type::array: packer.pack_array(msgpack_length(value.size(), "array")); return true;
    case Type::object: packer.pack_map(msgpack_length(value.size(), "map")); return true;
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
        pack_str(packer, entry.first, "map key");
        current = &entry.second;
      }
    }
  }
}

Result<Value> unpack_value(std::span<const std::uint8_t> bytes, UnpackOptions options) {
  TreeBudget budget;
  return unpack_value(bytes, budget, options);
}

Result<Value> unpack_value(std::span<const std::uint8_t> bytes, TreeBudget& budget, UnpackOptions options) {
  MsgPackEvents events(budget, options.keep_root_key);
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
  if (options.consumed != nullptr) *options.consumed = offset;
  return events.take();
}

}  // namespace corvane::detail

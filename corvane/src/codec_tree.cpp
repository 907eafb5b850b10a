#include "codec_tree.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <unordered_map>

namespace corvane::detail {
namespace {

// Objects up to this size find repeated keys by a scan; larger ones through an index,
// so that a peer's object with a hundred thousand keys stays linear.
constexpr std::size_t kScanLimit = 16;

using Slot = Value::object_t::Container::value_type;
using Index = std::unordered_map<std::string_view, std::size_t>;

// What glibc's malloc takes for a block of n bytes: n and an 8-byte header in 16-byte
// steps, at least 32 bytes.
constexpr std::size_t block_cost(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// Texts up to this length live inside their string.
const std::size_t kInlineText = std::string().capacity();

std::size_t text_cost(const std::string& text) {
  return text.capacity() > kInlineText ? block_cost(text.capacity() + 1) : 0;
}

// What a value keeps outside itself: the tree holds texts, byte sequences and
// containers in blocks of their own (the containers' items are charged as they come).
std::size_t held_cost(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      return block_cost(sizeof(Value::string_t)) + text_cost(value.get_ref<const std::string&>());
    case Value::value_t::binary: {
      const std::size_t capacity = value.get_binary().capacity();
      return block_cost(sizeof(Value::binary_t)) + (capacity > 0 ? block_cost(capacity) : 0);
    }
    case Value::value_t::array: return block_cost(sizeof(Value::array_t));
    case Value::value_t::object: return block_cost(sizeof(Value::object_t));
    default: return 0;
  }
}

// The slots of an object of `size` entries and, past kScanLimit, its index: its
// buckets (at most about two per entry) and one node per entry.
std::size_t object_cost(std::size_t size) {
  if (size == 0) return 0;
  std::size_t cost = block_cost(size * sizeof(Slot));
  if (size > kScanLimit) {
    constexpr std::size_t kNode = sizeof(void*) + sizeof(Index::value_type) + sizeof(std::size_t);
    cost += block_cost(2 * size * sizeof(void*)) + size * block_cost(kNode);
  }
  return cost;
}

Value make_array(std::vector<Value> items) {
  Value array = Value::array();
  array.get_ref<Value::array_t&>() = std::move(items);
  return array;
}

Value make_object(std::vector<std::pair<std::string, Value>> entries) {
  Value object = Value::object();
  // The underlying vector: appending to it skips the map's own linear key search.
  auto& slots = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
  slots.reserve(entries.size());  // no reallocation below: the index may point into slots
  Index index;
  const bool indexed = entries.size() > kScanLimit;
  if (indexed) index.reserve(entries.size());
  for (auto& [key, value] : entries) {
    std::size_t at = slots.size();
    if (indexed) {
      if (const auto found = index.find(key); found != index.end()) at = found->second;
    } else {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].first == key) at = i;
      }
    }
    if (at < slots.size()) {
      slots[at].second = std::move(value);
      continue;
    }
    slots.emplace_back(std::move(key), std::move(value));
    if (indexed) index.emplace(slots.back().first, at);
  }
  return object;
}

}  // namespace

bool TreeBuilder::charge(std::size_t bytes) {
  if (budget_.charge(bytes)) return true;
  error_ = fmt::format("{} value tree exceeds {} bytes", format_, budget_.limit());
  return false;
}

template <typename Item>
bool TreeBuilder::room_for_one(std::vector<Item>& items) {
  if (items.size() < items.capacity()) return true;
  const std::size_t grown = std::max<std::size_t>(1, 2 * items.capacity());
  if (!charge(block_cost(grown * sizeof(Item)))) return false;
  items.reserve(grown);
  return true;
}

bool TreeBuilder::allow_depth(std::size_t depth) {
  if (depth <= kMaxNestingDepth) return true;
  error_ = fmt::format("{} nesting deeper than {} levels", format_, kMaxNestingDepth);
  return false;
}

bool TreeBuilder::begin(bool is_object) {
  if (!allow_depth(stack_.size() + 1) || !room_for_one(stack_)) return false;
  stack_.emplace_back().is_object = is_object;
  return true;
}

bool TreeBuilder::key(std::string key) {
  if (!charge(text_cost(key))) return false;
  stack_.back().key = std::move(key);
  return true;
}

bool TreeBuilder::value(Value value) {
  if (!charge(held_cost(value))) return false;
  if (stack_.empty()) {
    root_ = std::move(value);
    return true;
  }
  auto& top = stack_.back();
  if (top.is_object) {
    if (!room_for_one(top.entries)) return false;
    top.entries.emplace_back(std::move(top.key), std::move(value));
  } else {
    if (!room_for_one(top.items)) return false;
    top.items.push_back(std::move(value));
  }
  return true;
}

bool TreeBuilder::end_container() {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (!frame.is_object) return value(make_array(std::move(frame.items)));
  if (!charge(object_cost(frame.entries.size()))) return false;
  return value(make_object(std::move(frame.entries)));
}

}  // namespace corvane::detail

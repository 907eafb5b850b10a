#include "codec_tree.hpp"

#include <string_view>
#include <unordered_map>

namespace corvane::detail {
namespace {

// Objects up to this size find repeated keys by a scan; larger ones through an index,
// so that a peer's object with a hundred thousand keys stays linear.
constexpr std::size_t kScanLimit = 16;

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
  std::unordered_map<std::string_view, std::size_t> index;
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

bool TreeBuilder::begin_array() {
  if (stack_.size() >= kMaxNestingDepth) return false;
  stack_.emplace_back();
  return true;
}

bool TreeBuilder::begin_object() {
  if (stack_.size() >= kMaxNestingDepth) return false;
  stack_.emplace_back().is_object = true;
  return true;
}

void TreeBuilder::value(Value value) {
  if (stack_.empty()) {
    root_ = std::move(value);
  } else if (auto& top = stack_.back(); top.is_object) {
    top.entries.emplace_back(std::move(top.key), std::move(value));
  } else {
    top.items.push_back(std::move(value));
  }
}

void TreeBuilder::end_container() {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  value(frame.is_object ? make_object(std::move(frame.entries)) : make_array(std::move(frame.items)));
}

}  // namespace corvane::detail

#pragma once
// Builds a value tree from a reader's events. Shared by the JSON and MessagePack
// readers so that both bound nesting and memory and build large objects in linear time.

#include "corvane/message.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::detail {

// What one decode may allocate for its tree. Charges only add up: memory given back
// during the decode is not counted back, so what the tree holds at any moment stays
// within the limit.
class TreeBudget {
 public:
  explicit TreeBudget(std::size_t limit = kMaxTreeBytes) : limit_(limit) {}
  // False, with nothing charged, when `bytes` more would pass the limit.
  [[nodiscard]] bool charge(std::size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  [[nodiscard]] std::size_t used() const { return used_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

// Every allocation the builder makes or takes over (strings from the reader) is
// charged to the budget before it is kept, at what the C library's allocator takes for it.
class TreeBuilder {
 public:
  // `format` names the reader in error texts ("JSON", "MessagePack").
  TreeBuilder(std::string_view format, TreeBudget& budget) : format_(format), budget_(budget) {}

  // Each returns false when the tree would nest deeper than kMaxNestingDepth or pass
  // its budget; error() then says which.
  // False, with error() set, for containers nested `depth` levels deep when that passes
  // kMaxNestingDepth (for readers that also pass over containers they do not build).
  [[nodiscard]] bool allow_depth(std::size_t depth);
  [[nodiscard]] bool begin_array() { return begin(false); }
  [[nodiscard]] bool begin_object() { return begin(true); }
  // The key of the next value of the innermost object.
  [[nodiscard]] bool key(std::string key);
  [[nodiscard]] bool value(Value value);
  // Closes the innermost array or object.
  [[nodiscard]] bool end_container();

  [[nodiscard]] Value take() { return std::move(root_); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> entries;
    std::string key;
  };

  [[nodiscard]] bool begin(bool is_object);
  [[nodiscard]] bool charge(std::size_t bytes);
  // Makes room for one more item, charging the larger buffer before it is made.
  template <typename Item>
  [[nodiscard]] bool room_for_one(std::vector<Item>& items);

  std::string_view format_;
  TreeBudget& budget_;
  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace corvane::detail

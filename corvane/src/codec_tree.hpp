#pragma once
// Builds a value tree from a reader's events. Shared by the JSON and MessagePack
// readers so that both bound nesting and build large objects in linear time.

#include "corvane/message.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvane::detail {

class TreeBuilder {
 public:
  // False when the container would nest deeper than kMaxNestingDepth.
  [[nodiscard]] bool begin_array();
  [[nodiscard]] bool begin_object();
  // The key of the next value of the innermost object.
  void key(std::string key) { stack_.back().key = std::move(key); }
  void value(Value value);
  // Closes the innermost array or object.
  void end_container();
  [[nodiscard]] Value take() { return std::move(root_); }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> entries;
    std::string key;
  };
  std::vector<Frame> stack_;
  Value root_;
};

}  // namespace corvane::detail

#pragma once
// Environment variables changed for the life of a scope, then restored. Not thread-safe:
// use it where no other thread of the test reads the environment at the same time.

#include <map>
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // A value sets the variable, nothing removes it.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support

/*
 * Sets, replaces or removes environment variables for a scope: the constructor records each name's
 * earlier value, or that it was absent, before applying the change, and the destructor puts every
 * recorded value back.
 */
#include "test_support/env.hpp"

#include <cstdlib>

namespace test_support {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

}  // namespace test_support

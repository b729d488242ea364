/*
 * Changes pass through remember, which records a variable's value before it is touched; the
 * destructor then replays that record.
 */
#include "testing/scoped_env.hpp"

#include <cstdlib>

namespace ravlin::testing {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value is kept: after changes from A to B to C, A comes back.
  if (saved_.contains(name)) return;
  const char* raw = std::getenv(name.c_str());
  // An absent variable is stored as nullopt, distinct from an empty value, so it is unset again.
  saved_[name] = raw ? std::optional<std::string>(raw) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::unset_all(const std::vector<std::string>& names) {
  for (const auto& n : names) unset(n);
  return *this;
}

}  // namespace ravlin::testing

#pragma once
// Sets and unsets process environment variables for the life of the object,
// then puts back what was there. Tests that change the environment of their
// own process run one per process under CTest, so this is safe there.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  ScopedEnv& unset_all(const std::vector<std::string>& names);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ravlin::testing

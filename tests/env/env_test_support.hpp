#pragma once
// Shared by the two env test builds: a process environment without any of
// the settings' variables.

#include <string>
#include <vector>

#include "env/config.hpp"
#include "env/env.hpp"
#include "testing/scoped_env.hpp"

namespace ravlin::env::testing_support {

inline std::vector<std::string> all_variables() {
  std::vector<std::string> out;
  for (const auto& f : config::fields()) out.emplace_back(f.variable);
  out.emplace_back(std::string(kAppDataDirVar));
  return out;
}

// Clears every variable of the settings for the test's lifetime.
class CleanEnv : public ravlin::testing::ScopedEnv {
 public:
  CleanEnv() { unset_all(all_variables()); }
};

}  // namespace ravlin::env::testing_support

#pragma once
// Debian's nix run offline for tests: its own configuration (no sandbox, no
// substituters, flakes on), HOME and caches in a temporary folder.

#include <filesystem>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::bootstrap::testing {

class OfflineNix {
 public:
  OfflineNix();
  // The environment for `nix` (PATH included).
  const process::Environment& env() const { return env_; }
  // Runs nix with the arguments in `dir`; the whole output, whatever the status.
  process::Output run(const std::filesystem::path& dir, const std::vector<std::string>& args) const;

 private:
  ravlin::testing::TempDir home_{"ravlin-nix-home"};
  process::Environment env_;
};

}  // namespace ravlin::bootstrap::testing

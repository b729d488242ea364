/*
 * Sets up one environment around a temporary home folder and starts each nix process with it.
 */
#include "bootstrap/nix_env.hpp"

#include <stdexcept>

#include "testing/offline_nix.hpp"

namespace ravlin::bootstrap::testing {

OfflineNix::OfflineNix() {
  env_ = ravlin::testing::offline_nix_variables(home_.path(), "experimental-features = nix-command flakes\n");
  // These two entries must follow the assignment above, which replaces the whole map and would
  // drop them if they came first.
  env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env_["GIT_CONFIG_NOSYSTEM"] = "1";
}

process::Output OfflineNix::run(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
  process::Command cmd("nix", args);
  cmd.env = env_;
  cmd.cwd = dir;
  cmd.timeout = std::chrono::seconds(120);
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run nix: " + out.error().full_message());
  return *out;
}

}  // namespace ravlin::bootstrap::testing

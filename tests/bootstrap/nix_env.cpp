#include "bootstrap/nix_env.hpp"

#include <stdexcept>

namespace ravlin::bootstrap::testing {

OfflineNix::OfflineNix() {
  home_.write("nix.conf",
              "sandbox = false\nsubstituters =\nbuild-users-group =\nexperimental-features = nix-command flakes\n");
  env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = home_.path().string();
  env_["XDG_CACHE_HOME"] = (home_ / "cache").string();
  env_["XDG_CONFIG_HOME"] = (home_ / "config").string();
  env_["XDG_DATA_HOME"] = (home_ / "data").string();
  env_["NIX_USER_CONF_FILES"] = (home_ / "nix.conf").string();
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

/*
 * Derives a configuration file and a set of variables from one home path, so that both name the
 * same places.
 */
#include "testing/offline_nix.hpp"

#include <string>

#include "testing/temp_dir.hpp"

namespace ravlin::testing {

process::Environment offline_nix_variables(const std::filesystem::path& home, std::string_view extra_conf) {
  const auto conf = home / ".config/nix/nix.conf";
  // The fixed settings end with a newline, so the extra text starts on a line of its own.
  write_file(conf, "sandbox = false\nsubstituters =\nbuild-users-group =\n" + std::string(extra_conf));
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"NIX_USER_CONF_FILES", conf.string()},
  };
}

}  // namespace ravlin::testing

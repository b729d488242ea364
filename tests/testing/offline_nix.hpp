#pragma once
// Debian's nix run offline for tests: a nix.conf of its own (no sandbox, no
// substituters) and HOME and the XDG folders inside a temporary home, so
// that nothing reaches the network or the machine's own Nix settings.

#include <filesystem>
#include <string_view>

#include "process/process.hpp"

namespace ravlin::testing {

// Writes the nix.conf under `home` (with `extra_conf` appended) and gives the
// variables that make nix use it: HOME, the XDG folders, NIX_USER_CONF_FILES.
process::Environment offline_nix_variables(const std::filesystem::path& home, std::string_view extra_conf = {});

}  // namespace ravlin::testing

#pragma once
// The Nix installation and host commands: is Nix there (and darwin-rebuild),
// start its installation, the installation state, and the hosts the
// configuration's flake defines.

#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::commands::nix {

// `nix_check`: probes Nix (through the login shell) and darwin-rebuild and
// records both flags in NixInstallState. Never fails.
shared_types::NixCheckResult nix_check(const platform::AppHandle& app);

// `nix_install_start`: starts the installation and answers at once.
Result<shared_types::OkResult> nix_install_start(const platform::AppHandle& app);

// `get_nix_install_state`.
shared_types::NixInstallState get_nix_install_state(const platform::AppHandle& app);

// `flake_list_hosts`: the flake's darwinConfigurations in the configured
// directory (or the canonical one, neither created nor approved here), in
// Nix's order.
Result<std::vector<std::string>> flake_list_hosts(const platform::AppHandle& app);

}  // namespace ravlin::commands::nix

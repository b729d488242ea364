/*
 * Answers questions about the Nix installation and starts it, leaving the real work to the system
 * layer. Host paths and install options come from the app's managed state when registered there,
 * with defaults otherwise. The check writes its findings into the stored install state, which the
 * state getter reads back.
 */
#include "commands/nix.hpp"

#include "bootstrap/default_config.hpp"
#include "commands/helpers.hpp"
#include "state/config_dir.hpp"
#include "state/nix_install_state.hpp"
#include "system/nix/install.hpp"
#include "system/nix/queries.hpp"

namespace ravlin::commands::nix {

namespace {

system::nix::HostPaths host_paths(const platform::AppHandle& app) {
  if (auto paths = app.try_state<system::nix::HostPaths>()) return *paths;
  return {};
}

}  // namespace

shared_types::NixCheckResult nix_check(const platform::AppHandle& app) {
  const auto paths = host_paths(app);
  shared_types::NixCheckResult result;
  result.installed = system::nix::is_nix_installed(paths);
  // Version and darwin-rebuild are probed only once Nix is found; otherwise both keep their
  // defaults, and the state update below still runs.
  if (result.installed) {
    result.version = system::nix::get_nix_version(paths);
    result.darwin_rebuild_available = system::nix::is_darwin_rebuild_available();
  }
  state::nix_install_state::update(
      app, state::nix_install_state::changes::check_result(result.installed, result.darwin_rebuild_available));
  return result;
}

Result<shared_types::OkResult> nix_install_start(const platform::AppHandle& app) {
  system::nix::InstallOptions options;
  // Registered options are taken whole, with their own paths and clock; the app's are filled in
  // only when none are registered.
  if (auto given = app.try_state<system::nix::InstallOptions>()) {
    options = *given;
  } else {
    options.paths = host_paths(app);
    options.clock = &app.clock();
  }
  // Applies to both kinds of options, but a finalizer already supplied wins.
  if (!options.finalize_flake_lock) options.finalize_flake_lock = bootstrap::default_config::finalize_flake_lock;
  TRY_VOID(helpers::captured("nix_install_start", system::nix::install_nix_stream(app, std::move(options))));
  return shared_types::OkResult{};
}

shared_types::NixInstallState get_nix_install_state(const platform::AppHandle& app) {
  return state::nix_install_state::get(app);
}

Result<std::vector<std::string>> flake_list_hosts(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "flake_list_hosts";
  auto dir = TRY(helpers::captured(kCommand, state::config_dir::get_config_dir_if_set(app)));
  // Having no configured directory is not an error: the canonical one is listed instead. A failed
  // lookup has already returned above.
  const std::string flake_dir = dir ? std::move(*dir) : state::config_dir::canonical_options(app).dir.string();
  return helpers::captured(kCommand, system::nix::list_darwin_hosts(flake_dir));
}

}  // namespace ravlin::commands::nix

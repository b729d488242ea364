#pragma once
// Registration of the ten live state objects in the application's managed
// state, where commands, procedures, the agent and background tasks find
// them by type. Runs once per process (desktop setup and command-line mode)
// before anything reads the state; it loads the persisted values and
// attaches the change events, and sends no event itself.

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::state {

// In this order, each registered before the next is loaded:
//   1 GlobalPreferences                 "global_preferences_changed"  global-preferences.json
//   2 OnboardingState                   "onboarding_state_changed"    onboarding-state.json
//   3 UserPreferences (agent limits)    "user_preferences_changed"    .ravlin/settings.json of the configuration
//   4 RavlinEnvSettings (resolved now)  "env_settings_changed"
//   5 EvolveSession                     (its own "evolve_state_changed")  evolve-state.json
//   6 GitState                          "git_state_changed"
//   7 optional SemanticChangeMap        "change_map_changed"
//   8 optional PermissionsState         "permissions_changed"
//   9 NixInstallState                   "nix_install_state_changed"
//  10 RebuildStatus                     "rebuild_status_changed"
// The first loader that fails ends the registration with its error; the
// objects registered before it stay registered.
Result<void> register_managed_state(const platform::AppHandle& app);

}  // namespace ravlin::state

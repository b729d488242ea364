/*
 * Builds the application's live state objects one after another and hands each to the managed
 * state as a shared observable. Values with a loader come from their own module, the others start
 * from a fresh value with only a change event attached. The order matters, since later steps rely
 * on objects registered earlier.
 */
#include "state/managed_state.hpp"

#include "env/config.hpp"
#include "env/settings_panel.hpp"
#include "observable/observable.hpp"
#include "state/agent_limits.hpp"
#include "state/change_map.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/nix_install_state.hpp"
#include "state/onboarding.hpp"
#include "state/permissions_state.hpp"
#include "state/preferences.hpp"
#include "state/rebuild_status.hpp"

namespace ravlin::state {

namespace {

// The exact T is the key for later lookups, so an optional record must be looked up as the
// optional type.
template <typename T>
void manage(const platform::AppHandle& app, observable::Observable<T> obs) {
  app.manage(std::make_shared<observable::Observable<T>>(std::move(obs)));
}

template <typename T>
void manage_new(const platform::AppHandle& app, T initial, std::string_view event) {
  manage(app, observable::Observable<T>(std::move(initial)).emit_to(app, std::string(event)));
}

}  // namespace

Result<void> register_managed_state(const platform::AppHandle& app) {
  manage(app, TRY(preferences::load_global_observable(app)));
  // The onboarding loader moves keys out of the preferences file just loaded.
  manage(app, TRY(onboarding::load_observable(app)));
  // These limits live in the configuration directory, which is found through the global
  // preferences, so those must be registered first.
  manage(app, TRY(agent_limits::load_observable(app)));
  manage_new(app, env::RavlinEnvSettings::resolve(), env::settings_panel::kChangedEvent);
  manage(app, TRY(evolve_state::load_observable(app)));
  manage_new(app, shared_types::GitState{}, git_state::kChangedEvent);
  manage_new(app, std::optional<shared_types::SemanticChangeMap>{}, change_map::kChangedEvent);
  manage(app, permissions_state::load_observable(app));
  manage_new(app, shared_types::NixInstallState{}, nix_install_state::kChangedEvent);
  // Must follow the registration of the record: a step reported earlier would find nothing to
  // update and be lost.
  nix_install_state::follow_installs(app);
  manage_new(app, shared_types::RebuildStatus{}, rebuild_status::kChangedEvent);
  return {};
}

}  // namespace ravlin::state

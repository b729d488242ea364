#include "state/nix_install_state.hpp"

#include "observable/observable.hpp"

namespace ravlin::state::nix_install_state {

namespace changes {

Change start(bool installed, bool darwin_rebuild_available) {
  return [=](NixInstallState& s) {
    s.installing = true;
    s.installed = installed;
    s.darwin_rebuild_available = darwin_rebuild_available;
    s.last_error.reset();
  };
}

Change downloading() {
  return [](NixInstallState& s) { s.install_phase = std::string(shared_types::kInstallPhaseDownloading); };
}

Change waiting_for_installer() {
  return [](NixInstallState& s) { s.install_phase = std::string(shared_types::kInstallPhaseWaitingForInstaller); };
}

Change prefetching() {
  return [](NixInstallState& s) {
    s.installed = true;
    s.install_phase = std::string(shared_types::kInstallPhasePrefetching);
  };
}

Change check_result(bool installed, bool darwin_rebuild_available) {
  return [=](NixInstallState& s) {
    s.installed = installed;
    s.darwin_rebuild_available = darwin_rebuild_available;
  };
}

Change prefetch_running(bool running) {
  return [=](NixInstallState& s) { s.prefetching = running; };
}

}  // namespace changes

NixInstallState get(const platform::AppHandle& app) {
  auto obs = observable::managed<NixInstallState>(app);
  return obs ? obs->get() : NixInstallState{};
}

bool update(const platform::AppHandle& app, const Change& change) {
  auto obs = observable::managed<NixInstallState>(app);
  return obs && obs->update_if_changed(change);
}

bool record_install_end(const platform::AppHandle& app, bool succeeded,
                        std::optional<bool> darwin_rebuild_available, std::optional<std::string> error) {
  return update(app, [&](NixInstallState& s) {
    s.installing = false;
    s.install_phase.reset();
    if (succeeded) s.installed = true;
    if (darwin_rebuild_available) s.darwin_rebuild_available = *darwin_rebuild_available;
    s.last_error = std::move(error);
  });
}

}  // namespace ravlin::state::nix_install_state

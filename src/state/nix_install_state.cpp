/*
 * Turns the reports of Nix installations and darwin-rebuild prefetches into changes of one managed
 * record. Each report step maps to a small function that edits the record, and `update` applies it
 * if the record is managed. Overlapping prefetches are counted beside the record, because the
 * record itself holds only a flag.
 */
#include "state/nix_install_state.hpp"

#include <memory>
#include <mutex>

#include "observable/observable.hpp"
#include "system/nix/progress.hpp"

namespace ravlin::state::nix_install_state {

namespace changes {

// Captures by value, since the returned change runs after these parameters are gone. An error left
// by an earlier run is cleared here.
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

// False means either that nothing changed or that no record is managed.
bool update(const platform::AppHandle& app, const Change& change) {
  auto obs = observable::managed<NixInstallState>(app);
  return obs && obs->update_if_changed(change);
}

// A failed run leaves `installed` alone, so Nix that appeared before a later step failed still
// counts as installed. An absent `darwin_rebuild_available` keeps the known value, while an absent
// error clears the last one.
bool record_install_end(const platform::AppHandle& app, bool succeeded, std::optional<bool> darwin_rebuild_available,
                        std::optional<std::string> error) {
  return update(app, [&](NixInstallState& s) {
    s.installing = false;
    s.install_phase.reset();
    if (succeeded) s.installed = true;
    if (darwin_rebuild_available) s.darwin_rebuild_available = *darwin_rebuild_available;
    s.last_error = std::move(error);
  });
}

void follow_installs(const platform::AppHandle& app) {
  struct Prefetches {
    std::mutex mu;
    int running = 0;
  };
  using Step = system::nix::InstallReport::Step;
  // Shared, so that copies of the callback work on the same count.
  auto prefetches = std::make_shared<Prefetches>();
  // Holds the application weakly so that the callback does not keep it alive; reports that arrive
  // after it is gone are ignored.
  system::nix::follow_installs(app, [weak = app.weak(), prefetches](const system::nix::InstallReport& r) {
    auto app = weak.lock();
    if (!app) return;
    switch (r.step) {
      case Step::Started:
        // An unknown availability counts as false at the start, whereas at the end of a run it
        // changes nothing.
        update(*app, changes::start(r.installed, r.darwin_rebuild_available.value_or(false)));
        break;
      case Step::Downloading:
        update(*app, changes::downloading());
        break;
      case Step::WaitingForInstaller:
        update(*app, changes::waiting_for_installer());
        break;
      case Step::Prefetching:
        update(*app, changes::prefetching());
        break;
      case Step::Ended:
        record_install_end(*app, r.succeeded, r.darwin_rebuild_available, r.error);
        break;
      case Step::PrefetchStarted: {
        // The count and the record move together.
        std::lock_guard lock(prefetches->mu);
        ++prefetches->running;
        update(*app, changes::prefetch_running(true));
        break;
      }
      case Step::PrefetchEnded: {
        std::lock_guard lock(prefetches->mu);
        // With two overlapping prefetches the count goes 1, 2, 1, 0: the first end leaves
        // `prefetching` true and the second clears it.
        const bool last = --prefetches->running == 0;
        update(*app, [&](NixInstallState& s) {
          if (last) s.prefetching = false;
          // Success proves darwin-rebuild available; a failure keeps the earlier answer, as
          // another prefetch may have succeeded.
          if (!r.error) s.darwin_rebuild_available = true;
          // Assigned on success too, which clears an earlier error.
          s.last_error = r.error;
        });
        break;
      }
    }
  });
}

}  // namespace ravlin::state::nix_install_state

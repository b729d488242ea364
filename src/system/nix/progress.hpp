#pragma once
// What a Nix installation and a standalone darwin-rebuild prefetch report as
// they go, to whoever follows them. The application's state follows them
// (state::nix_install_state::follow_installs) and mirrors every step into
// the record the front end watches; this module knows nothing of it.

#include <functional>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace ravlin::system::nix {

struct InstallReport {
  enum class Step {
    // An installation starts; `installed` and `darwin_rebuild_available` say
    // what is already there.
    Started,
    Downloading,
    WaitingForInstaller,
    // Nix is there; darwin-rebuild is being fetched.
    Prefetching,
    // An installation ends: `succeeded`, `darwin_rebuild_available` when
    // known, and the error text of a failure.
    Ended,
    // A standalone prefetch starts, and ends (with the error text of a
    // failure). Prefetches may overlap.
    PrefetchStarted,
    PrefetchEnded,
  };
  Step step = Step::Started;
  bool installed = false;
  std::optional<bool> darwin_rebuild_available = {};
  bool succeeded = false;
  std::optional<std::string> error = {};
};

using InstallFollower = std::function<void(const InstallReport&)>;

// Adds a follower of the application's installations and prefetches. It runs
// on the thread that reports, in report order; it must not keep the
// application alive (hold a platform::WeakAppHandle).
void follow_installs(const platform::AppHandle& app, InstallFollower follower);

// Hands the report to every follower of the application.
void report_install(const platform::AppHandle& app, const InstallReport& report);

}  // namespace ravlin::system::nix

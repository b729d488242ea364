#pragma once
// The fixed places the two activation preflights look at. Production uses
// the defaults; tests point them into temporary folders, directly or, for a
// whole apply, through the application's managed state.

#include <filesystem>

#include "os/paths.hpp"
#include "platform/app.hpp"

namespace ravlin::system {

struct PreflightPaths {
  // The folder nix-darwin manages files in; its "static" folder holds what
  // the managed links point to.
  std::filesystem::path etc{os::paths::kEtc};
  // The program that probes whether an app bundle may be written.
  std::filesystem::path touch{os::paths::kTouch};
};

// The PreflightPaths the application manages, else the defaults.
PreflightPaths preflight_paths(const platform::AppHandle& app);

}  // namespace ravlin::system

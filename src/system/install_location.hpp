#pragma once
// Where the running application sits: inside an app bundle in /Applications
// or not. The front end warns "move to /Applications" from it, and the
// helper's registration needs a bundle.

#include <filesystem>
#include <functional>

#include "os/paths.hpp"
#include "platform/executable.hpp"
#include "shared_types/install_location.hpp"
#include "utils/error.hpp"

namespace ravlin::system::install_location {

// Where the check looks. Tests give a fake executable path and their own
// Applications folder.
struct LocationHost {
  std::function<Result<std::filesystem::path>()> executable = platform::current_executable;
  std::filesystem::path applications{os::paths::kApplications};
};

// The nearest ancestor of the executable (itself first) whose extension is
// exactly "app" is the bundle; it is in /Applications when its parent
// folder and /Applications are the same after canonicalisation (a side that
// cannot be canonicalised is compared as it is). Without an executable path
// or a bundle: not in /Applications and no bundle path. Never fails.
shared_types::InstallLocationState check_install_location(const LocationHost& host = {});

}  // namespace ravlin::system::install_location

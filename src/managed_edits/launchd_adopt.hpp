#pragma once
// The adoption of started Homebrew services into the app-written module
// "modules/darwin/services.nix": created when missing, imported into the
// flake's modules list, and given each service under its launchd option set
// through the structural Nix editor, wrapped in the app-made edit
// bookkeeping.

#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/launchd.hpp"
#include "utils/error.hpp"

namespace ravlin::managed_edits::launchd_adopt {

// For the host the command layer resolved: the chosen items are replaced by
// what a fresh scan finds under their labels (an item the scan does not
// find is refused before anything is touched), then prepare, the services
// module made to exist and imported, one "setAttrs" edit per option set in
// byte order ("Failed to apply launchd items at {}" with the option path),
// after a failure the configuration put back from the backup snapshot, the
// status read ("Failed to get working tree status for evolve state"), and
// finalize with the number of items given.
Result<shared_types::ConfigEditApplyResult> apply_launchd_items(const platform::AppHandle& app, std::string_view host,
                                                                const std::vector<shared_types::LaunchdItem>& items,
                                                                std::stop_token stop = {});

}  // namespace ravlin::managed_edits::launchd_adopt

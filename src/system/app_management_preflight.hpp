#pragma once
// Before activation: may this process update the app bundles that Home
// Manager's `targets.darwin.copyApps` keeps in the users' folders? macOS
// asks for the App Management permission for that, and a missing one would
// fail activation halfway; so each existing bundle gets a harmless write
// (touching its ".DS_Store", the file Finder itself keeps there) first.
//
// Users whose copyApps `enable` or `enableChecks` is off are not inspected.
// A target folder that is a symbolic link, missing or not listable is
// skipped; bundles are its entries named "*.app" (case-sensitive) that are
// folders, links to folders included.

#include <string_view>

#include "shared_types/preflight.hpp"
#include "system/preflight_paths.hpp"
#include "utils/error.hpp"

namespace ravlin::system::app_management_preflight {

// Only the evaluation can fail the check ("Failed to run nix eval for
// home-manager targets.darwin.copyApps", "Failed to evaluate home-manager
// targets.darwin.copyApps for host {}: {}", ...). A failed probe is data:
// it is listed in `failures` and makes `ok` false.
Result<shared_types::AppManagementCheckResult> check_app_management(std::string_view config_dir, std::string_view host,
                                                                    const PreflightPaths& paths = {});

}  // namespace ravlin::system::app_management_preflight

#pragma once
// The router of the desktop application: every procedure group nested under
// its name, in the front end's fixed group order (github, account, config,
// flake, path, evolveState, darwin, summarizedChanges, history, git,
// previewIndicator, homebrew, launchd, scanner, system, sync, feedback,
// settings, devConfigs, cli, models, promptHistory, evolveMascot,
// permissions, editor, lsp, updater, nix, onboarding, preferences).
//
// A group joins by adding its routes() at its place in app_router.cpp.

#include "orpc/router.hpp"

namespace ravlin::orpc {

Router app_router();

}  // namespace ravlin::orpc

#pragma once
// The adoption groups: "homebrew" (what Homebrew installed that the
// configuration does not declare, and its adoption), "launchd" (Homebrew's
// services, and their adoption into the services module) and "scanner" (a
// suggested first prompt, macOS defaults, and their adoption). Each runs its
// twin shell command's body; adopting is an app-made edit with an evolution's
// bookkeeping and nothing built or committed.

#include "orpc/router.hpp"

namespace ravlin::orpc {

namespace homebrew {
// getStateDiff, applyDiff, addItems.
Router routes();
}  // namespace homebrew

namespace launchd {
// scanItems, applyItems.
Router routes();
}  // namespace launchd

namespace scanner {
// getRecommendedPrompt, scanDefaults, applyDefaults.
Router routes();
}  // namespace scanner

}  // namespace ravlin::orpc

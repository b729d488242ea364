#pragma once
// What the setup screens, the settings screen and the feedback form need:
// "feedback" (whether it can be sent, the metadata the user agreed to share,
// sending a report), "nix" (whether Nix and darwin-rebuild are there, the
// installation's state), "permissions" (the evaluated macOS permissions, a
// fresh evaluation, one request) and "system" (whether the application runs
// from /Applications). All but the last run their twin shell command's body.

#include "orpc/router.hpp"

namespace ravlin::orpc {

namespace feedback {
// gatherMetadata, isAvailable, submit (its input is the payload text itself).
Router routes();
}  // namespace feedback

namespace nix {
// check, installState.
Router routes();
}  // namespace nix

namespace permissions {
// get, refresh, request.
Router routes();
}  // namespace permissions

namespace system {
// installLocation.
Router routes();
}  // namespace system

}  // namespace ravlin::orpc

#pragma once
// The procedure group "updater": check the selected channel for a newer
// version, install it, install one exact version (a pinned install), relaunch
// into the installed bundle and forget the pinned version. Each runs its twin
// shell command's body; failures go to the error record as they are, without
// a command error line.

#include "orpc/router.hpp"

namespace ravlin::orpc::updater {

// checkUpdate, installUpdate, installVersion, relaunch, clearPinnedVersion.
Router routes();

}  // namespace ravlin::orpc::updater

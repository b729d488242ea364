#pragma once
// PLATFORM LAYER: the process-wide application handle that the desktop setup
// stores first thing, for code that runs outside any command (the watcher's
// desktop notifications). Set once; the command-line mode never sets it.

#include <optional>

#include "platform/app.hpp"

namespace ravlin::platform {

// Stores the handle when none is stored yet; false (and nothing changes)
// when one is.
bool set_global_app_handle(const AppHandle& app);

// The stored handle, or none before the desktop setup ran.
std::optional<AppHandle> global_app_handle();

}  // namespace ravlin::platform

#pragma once
// The window-state persistence of the desktop application, positions only.
//
// Where a window was moved is kept in a JSON file ({"<label>":{"x":..,
// "y":..}} in logical pixels, written atomically); a window built again
// under the same label opens there. Size, visibility and the other
// attributes are not kept. A file that cannot be read as such is moved
// aside with a warning, never overwritten.

#include <filesystem>
#include <map>
#include <string>

#include "platform/app.hpp"
#include "platform/windows.hpp"

namespace ravlin::desktop::window_state {

// The saved positions by label; empty when the file is missing, and when
// it cannot be read as such (it is then moved aside).
std::map<std::string, platform::LogicalPosition> load(const std::filesystem::path& file);

// Puts the window's saved position, if any, into the options of a window
// about to be built.
void restore(const std::filesystem::path& file, platform::WindowOptions& options);

// Saves the window's position to `file` whenever it moves (a failed write is
// logged).
void track(const platform::AppHandle& app, const std::filesystem::path& file, std::string label);

}  // namespace ravlin::desktop::window_state

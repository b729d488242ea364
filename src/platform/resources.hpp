#pragma once
// PLATFORM LAYER: the folder of the application's bundled resources
// (templates, rule files). The desktop shell names it; a handle without one
// uses "Resources" beside the folder of the running executable (a bundle's
// "Contents/Resources").

#include <filesystem>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::platform {

// The shell's resource folder, kept in the handle's managed state.
struct ResourceDirectory {
  std::filesystem::path path;
};

// "Resources" beside the folder of the running executable.
Result<std::filesystem::path> resource_dir_beside_executable();

// The managed ResourceDirectory, else resource_dir_beside_executable().
Result<std::filesystem::path> resource_dir(const AppHandle& app);

}  // namespace ravlin::platform

#pragma once
// PLATFORM LAYER: the path of the running executable (os::executable_path:
// macOS answers through _NSGetExecutablePath, Linux through /proc/self/exe).

#include <filesystem>

#include "utils/error.hpp"

namespace ravlin::platform {

Result<std::filesystem::path> current_executable();

}  // namespace ravlin::platform

#pragma once

#include <filesystem>

namespace ravlin::bootstrap {

// True when the path's extension is exactly "nix" (case counts).
bool is_nix_file(const std::filesystem::path& path);

}  // namespace ravlin::bootstrap

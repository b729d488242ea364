/*
 * Looks at the last extension alone, so a file named just ".nix" does not count.
 */
#include "bootstrap/is_nix_file.hpp"

namespace ravlin::bootstrap {

bool is_nix_file(const std::filesystem::path& path) { return path.extension() == ".nix"; }

}  // namespace ravlin::bootstrap

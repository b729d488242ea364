#pragma once
// Relations between directory paths as the configuration bodies compare
// them: component by component, where repeated separators, "." segments and
// a trailing separator do not count. The resolved forms follow links first
// (a path that cannot be resolved is compared as given).

#include <filesystem>
#include <vector>

#include "utils/lexical_path.hpp"

namespace ravlin::commands::paths {

// The path with links followed, or the path itself when that fails.
std::filesystem::path resolved(const std::filesystem::path& path);

// `inner` is `outer` or lies below it, by their text.
using utils::lies_inside_lexically;

// The same relations of the resolved paths.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ravlin::commands::paths

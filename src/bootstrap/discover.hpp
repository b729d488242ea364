#pragma once
// Finding the flakes of an imported tree.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace ravlin::bootstrap::discover {

// The directories (relative to the root, "" for the root itself) that hold a
// regular file "flake.nix", at most `max_depth` levels down (the root's
// children are level 1), shallowest first, then in byte order. Symbolic
// links are not followed; "node_modules" and directories whose name begins
// with "." are not entered; unreadable entries are skipped.
std::vector<std::string> find_flake_dirs(const std::filesystem::path& root, std::size_t max_depth);

}  // namespace ravlin::bootstrap::discover

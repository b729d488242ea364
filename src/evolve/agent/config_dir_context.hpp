#pragma once
// The repository view the model gets before its first call: the relevant
// files of the configuration directory as paths relative to the repository
// root, one per line, sorted. Files git ignores, dot files, the build link
// "result" and files of no interest to a Nix configuration (by name and
// extension) are left out; the walk keeps to a depth limit and stops at 500
// paths, adding the line "... (truncated)".

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "evolve/gitignore/checker.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::agent::config_dir_context {

inline constexpr std::size_t kMaxPaths = 500;
// The depth limit below the configuration directory before the path from
// the repository root down to it is added.
inline constexpr std::size_t kBaseDepthLimit = 6;
inline constexpr std::string_view kTruncatedLine = "... (truncated)";

// One entry of a directory listing.
struct DirEntryView {
  std::string file_name;  // invalid UTF-8 replaced
  std::filesystem::path path;
  bool is_dir = false;
};

// The view's text: no final line feed; fails when the directory is missing
// or not a directory, when the repository cannot be read for what git shows,
// or when a listing fails.
Result<std::string> format_config_dir_context(const std::filesystem::path& repository_root,
                                              const std::filesystem::path& config_dir);

// Depth first, entries in byte order of their names: appends the relative
// path of every kept file until `kMaxPaths` are collected (then also the
// truncation line), entering directories while `depth` is below the limit.
Result<void> collect_file_paths(const std::filesystem::path& repository_root, const std::filesystem::path& dir,
                                const gitignore::VisibleFiles* visible, std::size_t depth, std::size_t depth_limit,
                                std::vector<std::string>& paths, std::size_t& count);

// One directory's entries after the filters (unsorted); link entries are
// not followed, so a link is never a directory here.
Result<std::vector<DirEntryView>> collect_filtered_entries(const std::filesystem::path& repository_root,
                                                           const std::filesystem::path& dir,
                                                           const gitignore::VisibleFiles* visible);

}  // namespace ravlin::evolve::agent::config_dir_context

/*
 * A recursive walk gathers a pair of depth and relative path for each directory that holds a
 * regular "flake.nix", and sorting the pairs gives the result its order. An error while a
 * directory is opened or read ends the listing of that directory alone, so a caller gets a shorter
 * list and not an error.
 */
#include "bootstrap/discover.hpp"

#include <algorithm>
#include <utility>

#include "utils/text.hpp"

namespace ravlin::bootstrap::discover {

namespace {

namespace fs = std::filesystem;

void walk(const fs::path& root, const fs::path& dir, std::size_t depth, std::size_t max_depth,
          std::vector<std::pair<std::size_t, std::string>>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const fs::file_status st = entry.symlink_status(type_ec);
    if (type_ec) continue;
    const std::string name = entry.path().filename().string();
    if (fs::is_regular_file(st) && name == "flake.nix") {
      const fs::path rel = dir.lexically_relative(root);
      // The path of the root relative to itself is ".", which is returned as "".
      const std::string text = rel == "." ? std::string() : utils::to_valid_utf8(rel.generic_string());
      found.emplace_back(depth, text);
    } else if (fs::is_directory(st) && depth < max_depth) {
      if (name == "node_modules" || name.starts_with('.')) continue;
      walk(root, entry.path(), depth + 1, max_depth, found);
    }
  }
}

}  // namespace

std::vector<std::string> find_flake_dirs(const std::filesystem::path& root, std::size_t max_depth) {
  std::vector<std::pair<std::size_t, std::string>> found;
  if (max_depth >= 1) walk(root, root, 1, max_depth, found);
  // Pairs compare by depth, then by text: (1, "") comes before (2, "b"), and that before (3,
  // "a/x").
  std::sort(found.begin(), found.end());
  std::vector<std::string> dirs;
  dirs.reserve(found.size());
  for (auto& [depth, text] : found) dirs.push_back(std::move(text));
  return dirs;
}

}  // namespace ravlin::bootstrap::discover

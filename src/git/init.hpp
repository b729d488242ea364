#pragma once
// Repository test and creation.

#include <filesystem>

#include "utils/error.hpp"

namespace ravlin::git::init {

// The ".gitignore" written into a repository this program creates.
inline constexpr std::string_view kDefaultGitignore = "node_modules\nresult\nrelease\ndist\ndist-electron\n";

// True when a repository is found from `path` upward and it has a working
// directory (a bare repository does not count).
bool is_repo(const std::filesystem::path& path);

// Creates the directory (with its parents) and a repository in it with a
// default ".gitignore", unless `path` already lies inside a repository.
Result<void> init_repo(const std::filesystem::path& path);

}  // namespace ravlin::git::init

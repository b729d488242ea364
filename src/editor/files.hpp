#pragma once
// The in-app Nix editor opens and saves files of the configuration
// repository by relative path. Paths are confined to the repository as for
// the agent's tools and a save is syntax-checked first, but the editor may
// open and save files git ignores and the app's own ".ravlin" files, and a
// person's save of a ".nix" file is judged by the scan of strings, comments
// and brackets alone, not by Nix's own rules as the agent's edits are
// (evolve::file_ops::Writer).
// Nothing is written inside ".git", however the path spells it (".GIT",
// "GIT~1", ".git." name the folder on a Mac's or Windows' file system).
//
// Errors carry one plain message for the front end.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::editor {

// The whole text of an existing file ("Failed to read <path>: <error>" when
// it cannot be read or is not UTF-8).
Result<std::string> read_file_from_repo_root(const std::filesystem::path& repo_root, std::string_view rel_path);

// Writes the content as the file's whole text, creating missing folders
// ("Failed to create directories for <path>: <error>", "Failed to write
// <path>: <error>"). The write is atomic and keeps an existing file's mode.
Result<void> write_file_in_repo_root(const std::filesystem::path& repo_root, std::string_view rel_path,
                                     std::string_view content);

}  // namespace ravlin::editor

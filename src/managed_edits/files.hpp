#pragma once
// Files the app-made edits write into the configuration directory: always
// confined to the directory (a folder on the way that is a link out of it is
// refused), written atomically, an existing file keeping its mode.

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::managed_edits::files {

// The absolute path of `relative` inside `dir` (the file need not exist).
// Fails with the file layer's refusal when it would leave the directory.
Result<std::filesystem::path> inside(const std::filesystem::path& dir, std::string_view relative);

// Whether something (a link too) stands at the path.
bool present(const std::filesystem::path& path);

// Replaces the file's contents in one step (a new file gets mode 0644).
Result<void> write_in_place(const std::filesystem::path& file, std::string_view text);

// Creates the folder with its missing parents; "failed to create directory
// '{}'" on failure.
Result<void> create_folders(const std::filesystem::path& folder);

}  // namespace ravlin::managed_edits::files

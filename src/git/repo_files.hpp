#pragma once
// The two sides of one file for a side-by-side diff: its content in HEAD and
// in the working tree, read only from inside the repository.

#include <optional>
#include <string>
#include <string_view>

#include "git/libgit2.hpp"

namespace ravlin::git::repo_files {

// The file's content in HEAD's tree (invalid UTF-8 replaced); empty when
// there is no HEAD commit, no such file, or the entry is not a file.
std::string head_file_contents(git_repository* repo, const std::string& relative_path);

// The file's content in the working tree; empty when it is missing,
// unreadable, not UTF-8, or resolves (through symbolic links) to a place
// outside the working tree.
std::string workdir_file_contents(git_repository* repo, const std::string& relative_path);

}  // namespace ravlin::git::repo_files

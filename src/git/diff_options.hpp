#pragma once
// The options of every diff this module makes: untracked files with their
// contents (new directories recursed into), binary patches, 5 context lines,
// hunks joined across at most 1 unchanged line, ignored files left out, no
// rename detection, and a file whose type changed (a file that became a
// symbolic link) kept as one changed file.

#include <git2.h>

#include "git/libgit2.hpp"

namespace ravlin::git {

git_diff_options standard_diff_options();

// The working tree, through the index, against a tree (none: an empty tree):
// the deltas only, found by looking closely at just the paths that can have
// changed (see worktree_scan.hpp).
Result<DiffParts> diff_tree_to_workdir(git_repository* repo, git_tree* base);

}  // namespace ravlin::git

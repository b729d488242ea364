#pragma once
// A quick first pass over the working tree that narrows a working-tree diff
// to the paths that can have changed. libgit2 examines every file of the
// tree one after the other; here the index entries are compared with the
// files' metadata on several threads at once, and only the folders that hold
// tracked files are listed to find new entries. libgit2 then diffs just the
// paths found, which gives the same deltas as a diff of the whole tree.

#include <string>
#include <vector>

#include "git/libgit2.hpp"

namespace ravlin::git {

// The index entries and what the pass needs to know about the index file,
// copied when the scan is made: the pass itself calls no libgit2 function,
// so it may run while the repository is used on another thread.
class WorktreeScan {
 public:
  WorktreeScan(git_repository* repo, git_index* index);

  // Paths (relative, "/"-separated; a folder ends in "/") that may differ
  // between the index and the working tree: every index entry whose file no
  // longer matches the metadata the index recorded for it (or that the index
  // marks in any special way, or that is too recent to be judged by its
  // metadata), and every entry of a folder holding tracked files that the
  // index does not know. Err on the side of listing: a listed path that did
  // not change costs a little time, never a wrong result.
  std::vector<std::string> run() const;

 private:
  std::string root_;  // the working directory, ending in "/" (empty: none)
  std::vector<git_index_entry> entries_;
  std::int64_t index_seconds_ = 0;  // when the index file was written
  std::int64_t index_nanoseconds_ = 0;
};

}  // namespace ravlin::git

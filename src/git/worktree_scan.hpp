#pragma once
// A quick first pass over the working tree that narrows a working-tree diff
// to the paths that can have changed. libgit2 examines every file of the
// tree one after the other; here the index entries are compared with the
// files' metadata on several threads at once, and only the folders that hold
// tracked files are listed to find new entries. libgit2 then diffs just the
// paths found, which gives the same deltas as a diff of the whole tree.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"

namespace ravlin::git {

// One folder of the index's cache of tree ids (git's "TREE" extension), in
// pre-order: each folder is followed by its `subfolders` subfolders.
struct CachedTree {
  std::string name;  // the folder's own name ("" for the top one)
  // The id of the tree the index's entries under the folder make; unknown
  // once the index changed there.
  std::optional<git_oid> id;
  std::size_t subfolders = 0;
};

// The index entries and what the pass needs to know about the index file,
// copied when the scan is made: the pass itself calls no libgit2 function,
// so it may run while the repository is used on another thread.
class WorktreeScan {
 public:
  WorktreeScan(git_repository* repo, git_index* index);

  // The scan of the index file as it is on disk, read and parsed here
  // without libgit2, so that the pass can start while libgit2 loads (and
  // checks) the same file on another thread. `root` is the working
  // directory, ending in "/". None when the file cannot be read or is not
  // an index of a version known here (2 to 4).
  static std::optional<WorktreeScan> of_index_file(std::string root, const std::filesystem::path& index_file);

  // Whether `index` holds the very file the scan was read from: the same
  // trailing checksum and the same number of entries.
  bool read_from(git_index* index) const;

  // The file's cache of tree ids: empty when it has none (or one not of
  // git's form, or entries out of git's order).
  const std::vector<CachedTree>& cached_trees() const { return cached_trees_; }

  // The entries read from the file whose paths start with `prefix`, in the
  // file's order (git's: by the paths' bytes), when there is a cache.
  std::span<const git_index_entry> entries_under(std::string_view prefix) const;

  // Paths (relative, "/"-separated; a folder ends in "/") that may differ
  // between the index and the working tree: every index entry whose file no
  // longer matches the metadata the index recorded for it (or that the index
  // marks in any special way, or that is too recent to be judged by its
  // metadata), and every entry of a folder holding tracked files that the
  // index does not know. Err on the side of listing: a listed path that did
  // not change costs a little time, never a wrong result.
  std::vector<std::string> run() const;

 private:
  WorktreeScan() = default;

  std::string root_;  // the working directory, ending in "/" (empty: none)
  std::vector<git_index_entry> entries_;
  // Read from the file: the entries' paths, each ending in a NUL, and the
  // file's checksum.
  std::vector<char> paths_;
  std::optional<std::array<unsigned char, GIT_OID_RAWSZ>> checksum_;
  std::vector<CachedTree> cached_trees_;
  std::int64_t index_seconds_ = 0;  // when the index file was written
  std::int64_t index_nanoseconds_ = 0;
};

}  // namespace ravlin::git

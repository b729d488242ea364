#pragma once
// The read side of the configuration repository: status snapshot, history,
// tags, references, the repository root, the anchor of a backup branch, the
// current branch and the diff reads. Every call given a path opens the
// repository by discovery from it and drops it before returning; the calls
// given an open repository let a caller that reads much open it once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/file_diff.hpp"
#include "git/file_patch.hpp"
#include "git/libgit2.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/error.hpp"

namespace ravlin::git::query {

// The current branch of a repository: none on a detached HEAD, in a
// repository without commits, or when HEAD cannot be read.
class CurrentBranchSource {
 public:
  virtual ~CurrentBranchSource() = default;
  virtual std::optional<std::string> current_branch() const = 0;
};

// Asks an open repository.
class RepositoryBranchSource final : public CurrentBranchSource {
 public:
  explicit RepositoryBranchSource(git_repository* repo) : repo_(repo) {}
  std::optional<std::string> current_branch() const override;

 private:
  git_repository* repo_;
};

// Discovers the repository from a path and asks it; no repository gives none.
class PathBranchSource final : public CurrentBranchSource {
 public:
  explicit PathBranchSource(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> current_branch() const override;

 private:
  std::filesystem::path path_;
};

// The status snapshot of the working tree against HEAD (through the index):
// changed files, branch, patch text, line counts, HEAD and change rows.
// Fails with "'{path}' is not a git repository" outside a work tree.
Result<shared_types::GitStatus> status(const std::filesystem::path& repo_path);

// The history from a revision, newest first (commit time order, every parent
// followed), at most `limit` commits when one is given.
Result<std::vector<shared_types::Commit>> log(const std::filesystem::path& repo_path, const std::string& revision,
                                              std::optional<std::size_t> limit);
Result<std::vector<shared_types::Commit>> log(git_repository* repo, const std::string& revision,
                                              std::optional<std::size_t> limit);

// The starting commit and up to `limit` older ones.
Result<std::vector<shared_types::Commit>> log_from_commit(const std::filesystem::path& repo_path,
                                                          const std::string& revision, std::size_t limit);

// Number of commits reachable from the revision, the commit itself included.
Result<std::size_t> commit_count(const std::filesystem::path& repo_path, const std::string& revision);

// Number of commits reachable from `from` and not from `hidden` (when one is
// given).
Result<std::size_t> count_commits(git_repository* repo, const git_oid& from, const git_oid* hidden = nullptr);

// Names of the tags (lightweight or annotated) that point at the commit id.
// Never fails: anything unreadable gives an empty list.
std::vector<std::string> read_tags(const std::filesystem::path& repo_path, const std::string& commit_id);
std::vector<std::string> read_tags(git_repository* repo, const std::string& commit_id);

// True when the repository has a HEAD that peels to a commit.
bool has_head_commit(const std::filesystem::path& repo_path);

// HEAD's commit id.
Result<Oid> head_oid(git_repository* repo);

// The id of the object a revision names (not peeled), or none.
std::optional<std::string> get_ref_sha(const std::filesystem::path& repo_path, const std::string& revision);

// The working directory of the repository containing `path` (absolute,
// ending in "/"); the path itself when there is no repository or it is bare.
std::filesystem::path repo_root(const std::filesystem::path& path);

// The commit a backup branch was taken on (its snapshot's first parent).
std::optional<std::string> backup_anchor_commit(const std::filesystem::path& repo_path, const std::string& branch);

// Turns a diff of `repo` into one `FileDiff` per changed file, in delta
// order, leaving out sensitive and opaque files and files that changed
// nothing but their mode. Contents are read once, the new side from the
// working tree or from the object database as the diff's new side is.
Result<std::vector<FileDiff>> run_diff_engine(git_repository* repo, const DiffParts& diff, NewSide new_side);

// The file diffs between two commits (old tree against new tree).
Result<std::vector<FileDiff>> commit_diff(const std::filesystem::path& repo_path, const std::string& old_id,
                                          const std::string& new_id);
Result<std::vector<FileDiff>> commit_diff(git_repository* repo, const std::string& old_id, const std::string& new_id);

// The file diffs of the working tree (through the index) against a revision.
Result<std::vector<FileDiff>> changes_since_ref(const std::filesystem::path& repo_path, const std::string& revision);

// HEAD and working-tree contents of one repository-relative file; two empty
// texts for a path that leaves the repository or when there is none.
shared_types::FileDiffContents file_diff_contents(const std::filesystem::path& repo_path, const std::string& file);

}  // namespace ravlin::git::query

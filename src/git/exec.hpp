#pragma once
// Every write this program makes to the configuration repository: commits,
// tags, staging, intent-to-add before a build, discarding changes, backup
// snapshots on their own branches and restores.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/libgit2.hpp"
#include "utils/error.hpp"

namespace ravlin::git::exec {

// The identity of every commit this program writes (author and committer).
// The address is deliberately in the reserved ".invalid" domain: it names no
// real mailbox.
inline constexpr const char* kSignatureName = "ravlin";
inline constexpr const char* kSignatureEmail = "ravlin@ravlin.invalid";

// Prefix of the backup branches taken before an agent run or an app-made edit.
inline constexpr std::string_view kBackupBranchPrefix = "ravlin-evolve/";

struct CommitInfo {
  std::string hash;       // 40 lowercase hexadecimal digits
  std::string tree_hash;  // 40 lowercase hexadecimal digits
};

// Stages every working-tree change (modified, deleted and new files; ignored
// files and untracked nested repositories stay out, the latter with a
// warning) into the repository index on disk and returns it.
Result<Index> stage_all(git_repository* repo);

// The tree that staging every working-tree change would give (as stage_all,
// on top of what the index holds), built in an index of its own in memory:
// the repository's index file is not written. The handle's index is that
// scratch index afterwards, so the handle should serve this call alone.
Result<git_oid> worktree_tree(git_repository* repo);

// The repository's index file byte for byte, none when there is no index
// file yet: taken before the working tree is changed, so that the index can
// be given back exactly as it was.
struct IndexFile {
  std::optional<std::string> bytes;
};
Result<IndexFile> read_index_file(const std::filesystem::path& repo_path);

// Puts an index file back (removes it for one taken without a file), under
// the lock git takes for every index write: fails, changing nothing, while
// another process holds "index.lock".
Result<void> write_index_file(const std::filesystem::path& repo_path, const IndexFile& file);

// The payload of the error "nothing to commit" of commit_all and
// commit_file: the tree is the same as HEAD's.
struct NothingToCommit {};

// Commits everything in the working tree on top of HEAD.
Result<CommitInfo> commit_all(const std::filesystem::path& repo_path, const std::string& message);

// Commits exactly one file on top of HEAD; whatever else was staged is
// unstaged. The file path is relative to the working tree and must stay
// inside it.
Result<CommitInfo> commit_file(const std::filesystem::path& repo_path, const std::string& file,
                               const std::string& message);

// Creates a lightweight tag on the object a revision names.
Result<void> tag_commit(const std::filesystem::path& repo_path, const std::string& name, const std::string& target,
                        bool force);

// Whether a path (relative to the working tree, "/" separators) must stay
// out of the index whatever the ignore rules of this moment say.
using KeptOut = std::function<Result<bool>(const std::string& relative)>;

// Marks every untracked, not ignored file as intent-to-add, so that Nix (which
// only sees what git tracks) sees new files; a file `kept_out` names stays
// untracked, and its failure is the call's. Leaves the index alone when
// there are none.
Result<void> intent_add_untracked(const std::filesystem::path& repo_path, const KeptOut& kept_out = {});

// Discards every change: index and tracked files back to HEAD, untracked
// (not ignored) files removed. Checkouts never write through a symbolic
// link: a link standing where HEAD has a file or a folder is replaced.
Result<void> restore_all(const std::filesystem::path& repo_path);

// Discards the changes of one file: a file of HEAD gets HEAD's content back
// (a symbolic link in its place is replaced by the file), a file that the
// status lists as new is deleted. The path must stay inside the working tree
// and must not lead through a symbolic link; folders, ignored files and files
// of a nested repository are refused.
Result<void> restore_file(const std::filesystem::path& repo_path, const std::string& file);

// The innermost folder on the way to a path (relative to the working tree
// `root`, "/" separators) that holds a ".git" of its own: a submodule or any
// other nested repository. None when there is no such folder.
std::optional<std::string> nested_repository_of(const std::filesystem::path& root, std::string_view rel);

// Deletes untracked files that are not ignored, then the directories that
// held them when they are left empty. Paths in `kept` (a folder as "dir/")
// stay: what was ignored before the index changed. An untracked nested
// repository stays as it is.
Result<void> remove_untracked(git_repository* repo, const std::vector<std::string>& kept = {});

// "ravlin-evolve/evolution{id}-changeset{id}"; a missing evolution id is 0.
std::string backup_branch_name(std::optional<std::int64_t> evolution_id, std::int64_t changeset_id);

// A backup snapshot, and what a restore from it writes.
struct Backup {
  std::string branch;
  // The tree of the working tree's own bytes (40 hexadecimal digits): the
  // snapshot's, except where the repository's conversions (line endings
  // under .gitattributes or core.autocrlf, ident) made a blob of the
  // snapshot differ from the file's bytes; there it holds those bytes. It is
  // kept by the caller for the restore (git's garbage collection keeps a
  // tree nothing names for two weeks); the branch holds the snapshot as git
  // would commit it, which diffs against the working tree as git's own
  // commits do.
  std::string restore_tree;
  // The branches of runs that never ended (see mark_run_unfinished) that
  // held the ordinary name and the ones after it: they are kept, and this
  // backup took the next name ("<ordinary name>-2", "-3", ...).
  std::vector<std::string> kept;
  bool operator==(const Backup&) const = default;
};

// Where a run under way is marked: "refs/ravlin/unfinished/" followed by
// its backup branch, naming the snapshot. A run killed before it ended
// leaves the mark; its branch then holds the only copy of the repository as
// it was before that run, and no later backup takes its name.
inline constexpr std::string_view kUnfinishedRunRefs = "refs/ravlin/unfinished/";

// Marks the run whose backup this is as under way.
Result<void> mark_run_unfinished(const std::filesystem::path& repo_path, const Backup& backup);

// The run of this backup branch ended (it finished, or the repository was
// given back): its mark goes, and a later backup may take the branch's name.
Result<void> mark_run_ended(const std::filesystem::path& repo_path, const std::string& branch);

// The line that says which branches a backup stepped around: "The branch
// <kept> holds the repository as it was before an interrupted run; it is
// kept, and this run's backup is on the branch <branch>."
std::string kept_backups_text(const Backup& backup);

// Commits a snapshot of the working tree on top of HEAD onto the backup
// branch without moving HEAD; none when the repository has no commit yet.
// The snapshot is what staging everything would commit; the index file is
// not written. A branch of that name is overwritten, unless a run that never
// ended marked it (the backup then takes the next free name and says so in
// `kept`); a mark whose branch is gone is dropped.
Result<std::optional<Backup>> create_evolution_backup(const std::filesystem::path& repo_path,
                                                      std::optional<std::int64_t> evolution_id,
                                                      std::int64_t changeset_id);

// Brings the working tree and index back to a snapshot (HEAD stays), with
// the repository's conversions applied as a checkout applies them.
Result<void> restore_from_branch_ref(const std::filesystem::path& repo_path, const std::string& revision);

// Brings the working tree and index back to a backup (HEAD stays), every
// file with the bytes it had when the backup was taken: the backup's
// restore tree, written without conversions.
Result<void> restore_from_backup(const std::filesystem::path& repo_path, const Backup& backup);

// The sentence for the user when, after a failure, the working tree (or the
// index) could not be brought back to the backup snapshot: "The repository
// could not be restored (<problem>); its files as they were before the
// <step> are on the branch <backup_branch>."
std::string not_restored_text(std::string_view problem, std::string_view backup_branch, std::string_view step);

// Makes the working tree and index those of an earlier commit (HEAD stays;
// the caller commits the result).
Result<void> checkout_files_at_commit(const std::filesystem::path& repo_path, const std::string& revision);

}  // namespace ravlin::git::exec

// The diffs this module makes and the diff engine: file diffs of a diff,
// each file's text rebuilt with our own hunk headers from its patch.

#include <algorithm>
#include <thread>
#include <vector>

#include "git/diff_options.hpp"
#include "git/file_patch.hpp"
#include "git/init.hpp"
#include "git/query.hpp"
#include "git/worktree_scan.hpp"

namespace ravlin::git {

namespace {

// A working-tree diff fails when a file changes size between the moment
// libgit2 looks at it and the moment it reads it; another try sees the new
// state.
constexpr int kWorkingTreeDiffAttempts = 3;

}  // namespace

git_diff_options standard_diff_options() {
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT |
               GIT_DIFF_SHOW_BINARY | GIT_DIFF_INCLUDE_TYPECHANGE;
  opts.context_lines = 5;
  opts.interhunk_lines = 1;
  return opts;
}

Result<Diff> diff_tree_to_workdir(git_repository* repo, git_tree* base) {
  git_diff_options opts = standard_diff_options();
  Index index = TRY(repository_index(repo));
  // What the index holds against the base is worked out here while other
  // threads compare the working tree with the index; the final diff is the
  // two merged, as libgit2 makes a diff of the working tree through the
  // index.
  const WorktreeScan scan(repo, index.get());
  std::vector<std::string> paths;
  Diff staged;
  int staged_rc = 0;
  {
    std::jthread worktree([&] { paths = scan.run(); });
    staged_rc = git_diff_tree_to_index(staged.out(), repo, base, index.get(), &opts);
  }
  TRY_VOID(check(staged_rc));
  const std::size_t staged_deltas = git_diff_num_deltas(staged.get());
  for (std::size_t i = 0; i < staged_deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(staged.get(), i);
    if (delta->old_file.path != nullptr) paths.emplace_back(delta->old_file.path);
    if (delta->new_file.path != nullptr) paths.emplace_back(delta->new_file.path);
  }
  if (paths.empty()) return staged;  // nothing can differ
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  std::vector<char*> pointers;
  pointers.reserve(paths.size());
  for (auto& path : paths) pointers.push_back(path.data());
  opts.pathspec.strings = pointers.data();
  opts.pathspec.count = pointers.size();
  opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  Diff worktree;
  for (int attempt = 1;; ++attempt) {
    const int rc = git_diff_index_to_workdir(worktree.out(), repo, index.get(), &opts);
    if (rc >= 0) break;
    const git_error* err = git_error_last();
    if (attempt == kWorkingTreeDiffAttempts || err == nullptr || err->klass != GIT_ERROR_OS) {
      return fail(last_error(rc));
    }
  }
  TRY_VOID(check(git_diff_merge(staged.get(), worktree.get())));
  return staged;
}

namespace query {

Result<std::vector<FileDiff>> run_diff_engine(git_repository* repo, Diff diff, NewSide new_side) {
  const std::vector<DeltaPatch> patches = TRY(compute_patches(repo, diff.get(), new_side));
  return file_diffs_of(patches);
}

Result<std::vector<FileDiff>> commit_diff(const std::filesystem::path& repo_path, const std::string& old_id,
                                          const std::string& new_id) {
  Repository repo = TRY(discover(repo_path));
  return commit_diff(repo.get(), old_id, new_id);
}

Result<std::vector<FileDiff>> commit_diff(git_repository* repo, const std::string& old_id, const std::string& new_id) {
  auto lookup_tree = [&](const std::string& id) -> Result<Tree> {
    git_oid oid;
    TRY_VOID(check(git_oid_fromstrn(&oid, id.data(), id.size())));
    Commit commit;
    TRY_VOID(check(git_commit_lookup(commit.out(), repo, &oid)));
    Tree tree;
    TRY_VOID(check(git_commit_tree(tree.out(), commit.get())));
    return tree;
  };
  Tree old_tree = TRY(lookup_tree(old_id));
  Tree new_tree = TRY(lookup_tree(new_id));
  const git_diff_options opts = standard_diff_options();
  Diff diff;
  TRY_VOID(check(git_diff_tree_to_tree(diff.out(), repo, old_tree.get(), new_tree.get(), &opts)));
  return run_diff_engine(repo, std::move(diff), NewSide::Tree);
}

Result<std::vector<FileDiff>> changes_since_ref(const std::filesystem::path& repo_path, const std::string& revision) {
  if (!init::is_repo(repo_path)) return fail("'{}' is not a git repository", repo_path.string());
  Repository repo = TRY(discover(repo_path));
  Object obj = TRY(revparse_single(repo.get(), revision));
  Tree tree = TRY(peel_to_tree(obj.get()));
  Diff diff = TRY(diff_tree_to_workdir(repo.get(), tree.get()));
  return run_diff_engine(repo.get(), std::move(diff), NewSide::WorkingTree);
}

}  // namespace query
}  // namespace ravlin::git

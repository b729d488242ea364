/*
 * Brings the checked-out branch up to its upstream, by fast-forward only. check_auto_update
 * requires a clean worktree and an attached HEAD, fetches the upstream's remote, compares the two
 * commits and returns a decision without touching files or the local branch. apply_fast_forward
 * carries out a FastForward decision: it checks the state again, then moves the files and after
 * them the branch. pull_from_upstream runs both in that order. Obstacles met during the check
 * become a Skip with a reason, while a path that is no repository is an error.
 */
#include "git/auto_update.hpp"

#include <fmt/format.h>

#include "git/auth.hpp"
#include "git/init.hpp"
#include "git/query.hpp"
#include "git/remote.hpp"
#include "logging/log.hpp"
#include "utils/text.hpp"

namespace ravlin::git::auto_update {

namespace {

constexpr std::string_view kLogTarget = "ravlin::git::auto_update";
constexpr std::string_view kRemotePrefix = "refs/remotes/";

using AnnotatedCommit = Handle<git_annotated_commit, git_annotated_commit_free>;

Result<void> ensure_repo(const std::filesystem::path& path) {
  if (!init::is_repo(path)) return fail("'{}' is not a git repository", path.string());
  return {};
}

Result<std::string> current_branch(git_repository* repo) {
  auto branch = query::RepositoryBranchSource(repo).current_branch();
  if (!branch) return fail("repository is in detached HEAD state");
  return *branch;
}

// Some callers drop the returned reference and use this only to stop early, with a clear message,
// when the branch does not exist.
Result<Reference> local_branch(git_repository* repo, const std::string& branch) {
  Reference ref;
  TRY_VOID(check(git_branch_lookup(ref.out(), repo, branch.c_str(), GIT_BRANCH_LOCAL),
                 fmt::format("failed to find local branch {}", branch)));
  return ref;
}

// The name of the remote the current branch's upstream lives on.
Result<std::string> upstream_remote_name(git_repository* repo) {
  const std::string branch = TRY(current_branch(repo));
  TRY_VOID(local_branch(repo, branch));
  Reference upstream = TRY(remote::upstream_of(repo, branch));
  const char* full = git_reference_name(upstream.get());
  if (full == nullptr) return fail("upstream ref has no name");
  const std::string_view name(full);
  // An upstream may also be a local branch under "refs/heads/"; there is no remote to fetch from
  // then, so it is refused.
  if (!name.starts_with(kRemotePrefix)) return fail("upstream ref is not a remote-tracking ref: {}", name);
  const std::string_view rest = name.substr(kRemotePrefix.size());
  // For "refs/remotes/origin/main" the rest is "origin/main" and the result is "origin".
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("could not parse remote name from upstream ref: {}", name);
  return std::string(rest.substr(0, slash));
}

Result<void> fetch_remote(git_repository* repo, const std::string& remote_name) {
  // Without a token, authentication is left to the SSH agent, the credential helper and the
  // default credentials. The options own the callback's state, so they must live until the fetch
  // returns.
  auth::FetchOptions options = auth::authenticated_fetch_options(std::nullopt);
  return remote::fetch(repo, remote_name, *options.get());
}

AutoUpdateDecision skip(std::string reason) { return AutoUpdateDecision{Skip{std::move(reason)}}; }

Result<Tree> commit_tree(git_repository* repo, const Oid& id) {
  Commit commit;
  TRY_VOID(check(git_commit_lookup(commit.out(), repo, id.get())));
  Tree tree;
  TRY_VOID(check(git_commit_tree(tree.out(), commit.get())));
  return tree;
}

// Brings index and working tree from the tree of `from` to the tree of `to`.
// Only files that still match `from` are written, so an edit made after the
// clean check makes the checkout fail before anything is touched; missing
// files are recreated; untracked and ignored files stay.
Result<void> checkout_between(git_repository* repo, const Oid& from, const Oid& to) {
  Tree baseline = TRY(commit_tree(repo, from));
  Tree target = TRY(commit_tree(repo, to));
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  opts.checkout_strategy = GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING;
  // libgit2 would otherwise take HEAD as the expected content. That is wrong when fast_forward
  // undoes a checkout: the files then hold the new tree while HEAD still names the old commit.
  // Both trees must outlive the checkout call, which only borrows them.
  opts.baseline = baseline.get();
  return check(git_checkout_tree(repo, reinterpret_cast<git_object*>(target.get()), &opts),
               "failed to check out updated HEAD");
}

// Does not trust the decision it is given, since time may have passed since the check: branch,
// cleanliness and the fast-forward relation are all established again before anything is written.
Result<void> fast_forward(git_repository* repo, const FastForward& ff) {
  const std::string branch = TRY(current_branch(repo));
  const auto dir = workdir(repo);
  if (!dir) return fail("cannot fast-forward a bare repository");
  const bool clean = TRY(is_worktree_clean_for_auto_update(*dir));
  if (!clean) return fail("worktree changed while preparing the upstream update");

  AnnotatedCommit upstream;
  TRY_VOID(check(git_annotated_commit_lookup(upstream.out(), repo, ff.to.get()),
                 "failed to find upstream annotated commit"));
  git_merge_analysis_t analysis{};
  git_merge_preference_t preference{};
  const git_annotated_commit* heads[1] = {upstream.get()};
  TRY_VOID(check(git_merge_analysis(&analysis, &preference, repo, heads, 1), "failed to analyze merge"));
  // Tested first because HEAD may already contain the target, for example when the same decision
  // is applied twice. That counts as success, with nothing to do.
  if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) return {};
  if ((analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) == 0) return fail("upstream update is not a fast-forward");

  const std::string ref_name = "refs/heads/" + branch;
  // Looked up before the checkout on purpose: libgit2 refuses to set the target of a reference
  // that changed since it was read, so a commit made on the branch during the checkout is not
  // overwritten.
  Reference local;
  TRY_VOID(check(git_reference_lookup(local.out(), repo, ref_name.c_str()),
                 fmt::format("failed to find local branch ref {}", ref_name)));
  // The files first: when the checkout fails the branch still names the
  // commit the working tree holds, so nothing later commits the old files on
  // top of the new history.
  TRY_VOID(checkout_between(repo, ff.from, ff.to));
  Reference moved;
  const std::string reflog = fmt::format("ravlin auto-update: fast-forward to {}", ff.to.hex());
  if (auto moved_ok = check(git_reference_set_target(moved.out(), local.get(), ff.to.get(), reflog.c_str()),
                            "failed to update local branch ref");
      !moved_ok) {
    // Put the files back where the unmoved branch is.
    if (auto back = checkout_between(repo, ff.to, ff.from); !back) {
      logging::error(kLogTarget, "[git::auto_update] could not restore the working tree after a failed update: {}",
                     back.error());
    }
    return moved_ok;
  }
  // The name comes from the branch that was current at the start, so HEAD stays attached to it.
  // Files and branch have moved by now, and an error here does not roll them back.
  TRY_VOID(check(git_repository_set_head(repo, ref_name.c_str()), fmt::format("failed to set HEAD to {}", ref_name)));
  return {};
}

}  // namespace

// Strings are printed quoted and escaped, as in: Skip { reason: "Worktree is not clean." }. The
// last branch takes any remaining alternative, so a new one without a `reason` member fails to
// compile until it gets its own case.
std::string debug_text(const AutoUpdateDecision& decision) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UpToDate>) {
          return fmt::format("UpToDate {{ message: {:?} }}", v.message);
        } else if constexpr (std::is_same_v<T, FastForward>) {
          return fmt::format("FastForward {{ upstream: {:?}, from: {}, to: {} }}", v.upstream, v.from.hex(),
                             v.to.hex());
        } else {
          return fmt::format("Skip {{ reason: {:?} }}", v.reason);
        }
      },
      decision.value);
}

// Compares HEAD's tree with index and working tree together, so staged, unstaged and untracked
// changes all count. Ignored files do not, because the flags leave them out.
Result<bool> is_worktree_clean_for_auto_update(const std::filesystem::path& repo_path) {
  TRY_VOID(ensure_repo(repo_path));
  Repository repo = TRY(discover(repo_path));
  Tree base;
  // Without a commit the base stays null, which libgit2 reads as an empty tree: in a new
  // repository, any file that is not ignored makes the worktree unclean.
  if (auto commit = head_commit(repo.get())) {
    if (git_commit_tree(base.out(), commit->get()) < 0) base.reset();
  }
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  Diff diff;
  TRY_VOID(check(git_diff_tree_to_workdir_with_index(diff.out(), repo.get(), base.get(), &opts)));
  return git_diff_num_deltas(diff.get()) == 0;
}

// Compares the commits as the local references have them and does not fetch. Call it after a
// fetch, or the relation describes an outdated upstream.
Result<AutoUpdateGitStatus> inspect_git_status(git_repository* repo) {
  AutoUpdateGitStatus status;
  status.branch = TRY(current_branch(repo));
  status.local_oid = TRY(query::head_oid(repo));
  TRY_VOID(local_branch(repo, status.branch));
  Reference upstream = TRY(remote::upstream_of(repo, status.branch));
  const char* short_name = nullptr;
  TRY_VOID(check(git_branch_name(&short_name, upstream.get())));
  if (short_name == nullptr || !utils::is_valid_utf8(short_name))
    return fail("upstream branch name is not valid UTF-8");
  status.upstream = short_name;
  Reference resolved;
  // A remote-tracking reference can be symbolic and then has no target of its own, so it is
  // resolved to a direct one before the commit id is read.
  if (git_reference_resolve(resolved.out(), upstream.get()) < 0 || git_reference_target(resolved.get()) == nullptr) {
    return fail("upstream branch does not point to a commit");
  }
  status.upstream_oid = Oid(*git_reference_target(resolved.get()));

  if (status.local_oid == status.upstream_oid) {
    status.relation = BranchRelation::UpToDate;
    return status;
  }
  git_oid base;
  // Histories with no common commit have no merge base, so they end here as an error, which
  // check_auto_update turns into a Skip.
  TRY_VOID(check(git_merge_base(&base, repo, status.local_oid.get(), status.upstream_oid.get()),
                 "failed to find merge-base between local HEAD and upstream"));
  // The merge base tells which side has moved. In a history A-B-C with local at B and upstream at
  // C the base is B, the local commit: Behind. With the two swapped the base is the upstream
  // commit: Ahead. If each side has its own commit on top of B, the base is neither: Diverged.
  if (Oid(base) == status.local_oid) {
    status.relation = BranchRelation::Behind;
  } else if (Oid(base) == status.upstream_oid) {
    status.relation = BranchRelation::Ahead;
  } else {
    status.relation = BranchRelation::Diverged;
  }
  return status;
}

// Works on the status alone, without reading the repository. Only Behind leads to a change; Ahead
// and Diverged would need a push or a merge, so they are skipped.
AutoUpdateDecision decide_auto_update(const AutoUpdateGitStatus& status) {
  switch (status.relation) {
    case BranchRelation::UpToDate:
      return {UpToDate{fmt::format("Branch {} is already up to date with {}.", status.branch, status.upstream)}};
    case BranchRelation::Behind:
      return {FastForward{status.upstream, status.local_oid, status.upstream_oid}};
    case BranchRelation::Ahead:
      return skip(
          fmt::format("Local branch {} is ahead of {}. Skipping automatic update.", status.branch, status.upstream));
    case BranchRelation::Diverged:
      break;
  }
  return skip(
      fmt::format("Local branch {} has diverged from {}. Skipping automatic update.", status.branch, status.upstream));
}

Result<AutoUpdateDecision> check_auto_update(const std::filesystem::path& repo_path) {
  TRY_VOID(ensure_repo(repo_path));
  Repository repo = TRY(discover(repo_path));
  logging::debug(kLogTarget, "[git::auto_update] checking auto-update for repo at {}", repo_path.string());

  // Done before the fetch, so a worktree with changes costs no network access. A check that fails
  // is treated like an unclean worktree: no update.
  auto clean = is_worktree_clean_for_auto_update(repo_path);
  if (!clean) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: {}", clean.error());
    return skip(fmt::format("Failed to check worktree cleanliness: {}", clean.error().message()));
  }
  if (!*clean) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: worktree is not clean");
    return skip("Worktree is not clean.");
  }
  // upstream_remote_name would fail on a detached HEAD as well; testing it here gives the user a
  // direct reason instead of an upstream error.
  if (!query::RepositoryBranchSource(repo.get()).current_branch()) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: repository is in detached HEAD state");
    return skip("Repository is in detached HEAD state.");
  }
  auto remote = upstream_remote_name(repo.get());
  if (!remote) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: failed to get upstream remote: {}",
                  remote.error());
    return skip(fmt::format("Failed to get upstream remote: {}", remote.error().message()));
  }
  // Has to come before inspect_git_status, which reads the remote-tracking reference that this
  // fetch updates.
  if (auto fetched = fetch_remote(repo.get(), *remote); !fetched) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: failed to fetch upstream: {}", fetched.error());
    return skip(fmt::format("Failed to fetch upstream: {}", fetched.error().message()));
  }
  auto status = inspect_git_status(repo.get());
  if (!status) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: failed to inspect Git state: {}",
                  status.error());
    return skip(fmt::format("Failed to inspect Git state: {}", status.error().message()));
  }
  AutoUpdateDecision decision = decide_auto_update(*status);
  // The earlier exits log their own reason; this one covers the skips that come from the
  // comparison, a branch that is ahead or diverged.
  if (const auto* s = std::get_if<Skip>(&decision.value)) {
    logging::warn(kLogTarget, "[git::auto_update] Skipping auto-update: {}", s->reason);
  }
  return decision;
}

// The decision is returned after it has been applied, so a FastForward result means the branch has
// moved, or already held the commit. UpToDate and Skip come back without changes, and a failed
// update is an error, not a Skip.
Result<AutoUpdateDecision> pull_from_upstream(const std::filesystem::path& repo_path) {
  TRY_VOID(ensure_repo(repo_path));
  TRY_VOID(discover(repo_path));
  AutoUpdateDecision decision = TRY(check_auto_update(repo_path));
  const auto* ff = std::get_if<FastForward>(&decision.value);
  if (ff == nullptr) return decision;
  TRY_VOID(apply_fast_forward(repo_path, *ff));
  return decision;
}

Result<void> apply_fast_forward(const std::filesystem::path& repo_path, const FastForward& ff) {
  // Opened after the check's fetch, so the fetched objects are in view.
  auto done = [&]() -> Result<void> {
    Repository repo = TRY(discover(repo_path));
    return fast_forward(repo.get(), ff);
  }();
  if (!done) {
    return fail(std::move(done.error())
                    .add_context(fmt::format("failed to fast-forward branch from {} to {} ({})", ff.from.hex(),
                                             ff.to.hex(), ff.upstream)));
  }
  return {};
}

}  // namespace ravlin::git::auto_update

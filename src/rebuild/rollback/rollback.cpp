/*
 * Discards the current session's changes in git and brings the stored state in line, and
 * separately gathers status and session for finalizing an apply. In rollback_erase the git work
 * comes first: a refusal, failed restore or failed status read returns before the session is
 * cleared. Both functions store a freshly read git status.
 */
#include "rebuild/rollback/rollback.hpp"

#include "git/exec.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/summary_scope.hpp"

namespace ravlin::rebuild::rollback {

namespace {
constexpr std::string_view kLog = "ravlin::rebuild::rollback";
}

Result<shared_types::RollbackResult> rollback_erase(const platform::AppHandle& app) {
  const std::string root = TRY_CTX(state::config_dir::ensure_git_repo_folder(app), "Failed to get git repository root");
  const auto session = state::evolve_state::get_session(app);
  const shared_types::RollbackResult result{.rollback_store_path = session.rollback_store_path,
                                            .rollback_changeset_id = session.rollback_changeset_id};
  if (session.rollback_branch) {
    const std::string& branch = *session.rollback_branch;
    const std::string ref = "refs/heads/" + branch;
    // A missing branch is no error: the files stay as they are, yet the session is still cleared
    // below.
    if (!git::query::get_ref_sha(root, ref)) {
      logging::warn(kLog, "[rollback] rollback branch {} not found, skipping git restore", branch);
    } else {
      const auto anchor = git::query::backup_anchor_commit(root, branch);
      const auto head = git::query::get_ref_sha(root, "HEAD");
      // An anchor or HEAD that can't be read refuses as well. Uncommitted edits leave HEAD in
      // place and pass; a commit made after the snapshot moves it and is refused.
      if (!anchor || !head || *anchor != *head)
        return fail(
            "Refusing to discard: the session's backup snapshot predates commits made outside ravlin. Restart the "
            "evolve flow instead.");
      if (auto restored = git::exec::restore_from_branch_ref(root, ref); !restored)
        return fail(std::move(restored.error()).add_context("Failed to restore from rollback branch"));
    }
  } else if (!session.evolution_id) {
    // A session with an evolution but no rollback branch gets neither restore, so its files stay.
    if (auto discarded = git::exec::restore_all(root); !discarded)
      return fail(std::move(discarded.error()).add_context("Failed to discard manual changes"));
  }
  // Read after the restore, so that the state stored and emitted below describes the resulting
  // tree.
  const auto status = TRY_CTX(git::query::status(root), "Failed to get final git status");
  state::git_state::invalidate_rebuild_needed(app);
  state::git_state::update_git_status(app, status);
  {
    // One lock spans clearing, writing and emitting, so no other holder sees a half-cleared
    // session; it is released before the change map is refreshed.
    auto lock = state::evolve_state::lock_session_flow(app);
    shared_types::EvolveSession empty;
    state::evolve_state::clear_stale_session(app, empty);
    state::evolve_state::write_session(app, empty);
    state::evolve_state::emit_projection(app, empty, status.changes);
  }
  state::summary_scope::refresh_change_map(app);
  return result;
}

}  // namespace ravlin::rebuild::rollback

namespace ravlin::rebuild::finalize_apply {

Result<std::pair<shared_types::GitStatus, shared_types::EvolveSession>> prepare(const platform::AppHandle& app) {
  const std::string root = TRY_CTX(state::config_dir::ensure_git_repo_folder(app), "Failed to get git repository root");
  auto status = TRY_CTX(git::query::status(root), "Failed to get final git status");
  // Must precede the return, which moves the status out.
  state::git_state::update_git_status(app, status);
  return std::pair{std::move(status), state::evolve_state::get_session(app)};
}

}  // namespace ravlin::rebuild::finalize_apply

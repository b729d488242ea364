/*
 * Reads, commits and discards changes in the configuration repository and keeps the state derived
 * from it in step. A commit or discard first finds the repository root, then runs the git step; a
 * failure in either ends it before any follow-up. Once a commit exists, failures in tagging,
 * recording and refreshing are only logged, so the caller still gets its hash. The full commit
 * clears the session, while the one-file commit and the discard share
 * refresh_after_single_file_change.
 */
#include "commands/git.hpp"

#include <algorithm>
#include <chrono>

#include "commands/helpers.hpp"
#include "db/commits.hpp"
#include "db/pool.hpp"
#include "git/exec.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/build_state.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"

namespace ravlin::commands::git {

namespace {

namespace query = ravlin::git::query;
namespace exec = ravlin::git::exec;

// Whole seconds since the clock's epoch: 1.9 seconds gives 1, and a time before the epoch gives 0
// instead of a negative number.
std::int64_t unix_seconds_now(const platform::AppHandle& app) {
  const auto since_epoch = app.clock().system_now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The follow-ups of a commit that only log their failures: the tag, the
// history row and the build state. `label` names the operation in the log.
void record_commit(const platform::AppHandle& app, const std::string& root, const exec::CommitInfo& commit,
                   const std::string& message, std::string_view label, bool log_saved_row) {
  if (auto tagged = exec::tag_commit(root, commit_tag_name(commit.hash), commit.hash, false); !tagged) {
    logging::warn(kLogTarget, "[{}] Failed to tag commit: {}", label, tagged.error());
  }

  const auto pool = app.try_state<db::DbPool>();
  // A missing pool becomes an error here, so it takes the same log branch as a failed write and
  // the commit still stands.
  auto row = pool ? db::commits::upsert_commit(*pool, commit.hash, commit.tree_hash, message, unix_seconds_now(app))
                  : Result<std::int64_t>(fail("the history database is not open"));
  if (!row) {
    logging::error(kLogTarget, "[{}] Failed to save commit: {}", label, row.error());
  } else if (log_saved_row) {
    logging::info(kLogTarget, "[{}] Saved commit to database (id={}, hash={})", label, *row,
                  std::string_view(commit.hash).substr(0, 8));
  }

  // A build state that cannot be read is left alone without a word.
  if (state::build_state::get(app)) {
    // The head and the changeset id change in one modify call, so the new head is not stored
    // beside the earlier id.
    auto updated = state::build_state::modify(app, [&](state::build_state::BuildState& record) {
      record.head_commit_hash = commit.hash;
      record.changeset_id.reset();
    });
    if (!updated) logging::warn(kLogTarget, "[{}] Failed to update build state: {}", label, updated.error());
  }
}

}  // namespace

// A hash shorter than 8 characters is used whole; 0123456789ab gives ravlin-commit-01234567.
std::string commit_tag_name(std::string_view hash) {
  return std::string(kCommitTagPrefix) + std::string(hash.substr(0, 8));
}

Result<shared_types::GitStatus> git_status(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "git_status";
  const std::string root = TRY(helpers::captured(kCommand, state::config_dir::ensure_git_repo_folder(app)));
  return helpers::captured(kCommand, query::status(root));
}

Result<shared_types::GitStatus> git_status_and_cache(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "git_status_and_cache";
  const std::string root = TRY(helpers::captured(kCommand, state::config_dir::ensure_git_repo_folder(app)));
  return helpers::captured(kCommand, state::git_state::status_and_cache(root, app));
}

shared_types::GitState get_git_state(const platform::AppHandle& app) {
  shared_types::GitState held = state::git_state::get(app);
  if (held.git_status) return held;
  auto root = state::config_dir::ensure_git_repo_folder(app);
  if (!root) return held;
  auto status = state::git_state::status_and_cache(*root, app);
  // After a failed read the store is asked again, so the answer is what it holds now, not the copy
  // taken above.
  if (!status) return state::git_state::get(app);
  // The fresh status goes into the copy taken before the read, so the other fields date from then,
  // apart from the flag cleared next.
  held.git_status = std::move(*status);
  held.external_build_detected = false;
  return held;
}

Result<std::map<std::string, shared_types::FileDiffContents>> fetch_file_diff_contents(
    const platform::AppHandle& app, const std::vector<std::string>& filenames) {
  const std::string root = TRY(helpers::captured("git_file_diff_contents", state::config_dir::get_repo_root(app)));
  std::map<std::string, shared_types::FileDiffContents> contents;
  // A name given twice is read twice but fills one entry. An empty list gives an empty map, though
  // the root must still be found.
  for (const auto& name : filenames) contents[name] = query::file_diff_contents(root, name);
  return contents;
}

Result<shared_types::CommitResult> create_commit(const platform::AppHandle& app, const std::string& message) {
  constexpr std::string_view kCommand = "git_commit";
  const std::string root = TRY(helpers::captured(kCommand, state::config_dir::ensure_git_repo_folder(app)));
  const exec::CommitInfo commit = TRY(helpers::captured(kCommand, exec::commit_all(root, message)));
  record_commit(app, root, commit, message, kCommand, true);
  // Clearing the session cannot fail: the session store drops its own
  // failures.
  state::evolve_state::clear(app);
  // Read after the commit, so the published status shows the repository as the commit left it.
  if (auto status = state::git_state::status_and_cache(root, app); !status) {
    logging::warn(kLogTarget, "[git_commit] Failed to refresh git state: {}", status.error());
  }
  // Runs even when the refresh above failed, so that get_change_map does not go on answering a map
  // computed before the commit.
  state::change_map::clear(app);
  return shared_types::CommitResult{commit.hash};
}

Result<shared_types::CommitResult> commit_single_file(const platform::AppHandle& app, const std::string& filename,
                                                      const std::string& message) {
  constexpr std::string_view kCommand = "git_commit_file";
  const std::string root = TRY(helpers::captured(kCommand, state::config_dir::ensure_git_repo_folder(app)));
  const exec::CommitInfo commit = TRY(helpers::captured(kCommand, exec::commit_file(root, filename, message)));
  // The false drops only the log line for a saved row; a failed save is still logged.
  record_commit(app, root, commit, message, kCommand, false);
  refresh_after_single_file_change(app, root);
  return shared_types::CommitResult{commit.hash};
}

Result<void> discard_single_file(const platform::AppHandle& app, const std::string& filename) {
  constexpr std::string_view kCommand = "git_discard_file";
  const std::string root = TRY(helpers::captured(kCommand, state::config_dir::ensure_git_repo_folder(app)));
  TRY_VOID(helpers::captured(kCommand, exec::restore_file(root, filename)));
  // No commit was made, so there is nothing to tag or record; only the status, session and change
  // map have to catch up.
  refresh_after_single_file_change(app, root);
  return {};
}

void refresh_after_single_file_change(const platform::AppHandle& app, const std::filesystem::path& root) {
  if (auto status = state::git_state::status_and_cache(root, app)) {
    state::evolve_state::refresh(app, status->changes);
  } else {
    logging::warn(kLogTarget, "[git] Failed to refresh git state: {}", status.error());
  }
  state::change_map::clear(app);
}

}  // namespace ravlin::commands::git

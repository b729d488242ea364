/*
 * Puts an older commit's files into the working tree, then either returns to HEAD or commits them
 * as a new commit. Prepare and abort are single git operations on the configuration directory.
 * Finalize is a chain in which later steps use what earlier ones produced: the checked target, the
 * new commit's hash and the status after it. Steps that must succeed add a sentence of context to
 * their error, while tagging and origin recording only warn.
 */
#include "commands/restore.hpp"

#include <exception>
#include <optional>

#include "commands/git.hpp"
#include "commands/helpers.hpp"
#include "db/pool.hpp"
#include "db/restore_commits.hpp"
#include "git/exec.hpp"
#include "git/query.hpp"
#include "history/get_history.hpp"
#include "logging/log.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "state/git_state.hpp"

namespace ravlin::commands::restore {

namespace {

// The configured directory, or the canonical one when none is configured.
Result<std::string> config_dir(const platform::AppHandle& app) {
  // A failed lookup returns here; the canonical directory stands in only when the lookup succeeded
  // and found nothing.
  auto configured = TRY(state::config_dir::get_config_dir_if_set(app));
  if (configured) return std::move(*configured);
  return state::config_dir::canonical_options(app).dir.string();
}

template <typename T>
Result<T> step(Result<T> result, std::string_view sentence) {
  // Success passes through unchanged; an error gains the sentence as context, so the report tells
  // which step failed.
  if (!result) return std::unexpected(Error(std::move(result).error()).add_context(std::string(sentence)));
  return result;
}

// Records the restore's origin on a task of its own and waits for it: a
// failure there, of whatever kind, is only logged.
void record_origin(const platform::AppHandle& app, const std::string& commit_hash, const std::string& origin_hash) {
  std::optional<Result<void>> recorded;
  std::optional<std::string> abnormal;
  // The lambda writes to this function's locals by reference, which holds because the join below
  // waits for it before they are read or go out of scope.
  auto task = app.tasks().spawn("restore-origin", [&](std::stop_token) {
    try {
      const auto pool = app.try_state<db::DbPool>();
      recorded = pool ? db::restore_commits::record_origin(*pool, commit_hash, origin_hash)
                      : Result<void>(fail("the history database is not open"));
    } catch (const std::exception& e) {
      abnormal = e.what();
    } catch (...) {
      abnormal = "unknown exception";
    }
  });
  if (!task) {
    abnormal = task.error().full_message();
  } else {
    task->join();
  }
  // abnormal covers a task that did not start or that threw; recorded carries an ordinary error,
  // including a history database that is not open.
  if (abnormal) {
    logging::warn(kFinalizeLogTarget, "[finalize_restore] Failed to record restore origin (panic): {}", *abnormal);
  } else if (recorded && !*recorded) {
    logging::warn(kFinalizeLogTarget, "[finalize_restore] Failed to record restore origin: {}", recorded->error());
  }
}

// The commit the target names; its text goes into the commit message and the
// history database, so a target that names nothing is refused.
Result<void> check_target(const std::string& dir, const std::string& target_hash) {
  // A NUL is refused before git is asked, since a C string argument would end there. The ^{commit}
  // suffix makes git follow an annotated tag to its commit and reject a blob or a tree.
  const bool names_commit = target_hash.find('\0') == std::string::npos &&
                            ravlin::git::query::get_ref_sha(dir, target_hash + "^{commit}").has_value();
  if (!names_commit) return fail("`{}` does not name a commit of {}", target_hash, dir);
  return {};
}

Result<void> finalize_restore(const platform::AppHandle& app, const std::string& target_hash) {
  const std::string dir = TRY(step(config_dir(app), "Failed to get config directory"));
  TRY_VOID(step(check_target(dir, target_hash), "Failed to resolve restore target"));
  const auto commit = TRY(
      step(ravlin::git::exec::commit_all(dir, history::get_history::restore_commit_message(target_hash)),
           "Failed to commit restored files"));
  // The commit already exists at this point, so a failed tag must not keep the origin, status and
  // build from being recorded.
  if (auto tagged = ravlin::git::exec::tag_commit(dir, git::commit_tag_name(commit.hash), commit.hash, false);
      !tagged) {
    logging::warn(kFinalizeLogTarget, "[finalize_restore] Failed to tag commit: {}", tagged.error());
  }
  record_origin(app, commit.hash, target_hash);
  // Read after the commit, so the published status and the build record both describe the
  // repository with the restore in it.
  const auto status = TRY(step(ravlin::git::query::status(dir), "Failed to get git status after restore"));
  state::git_state::update_git_status(app, status);
  TRY_VOID(step(state::build_state::record_build(app, status), "Failed to record build state after restore"));
  return {};
}

}  // namespace

Result<void> prepare_restore(const platform::AppHandle& app, const std::string& target_hash) {
  constexpr std::string_view kCommand = "prepare_restore";
  const std::string dir = TRY(helpers::captured(kCommand, config_dir(app)));
  return helpers::captured(kCommand, ravlin::git::exec::checkout_files_at_commit(dir, target_hash));
}

Result<void> abort_restore(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "abort_restore";
  const std::string dir = TRY(helpers::captured(kCommand, config_dir(app)));
  return helpers::captured(kCommand, ravlin::git::exec::restore_all(dir));
}

Result<void> run_finalize_restore(const platform::AppHandle& app, const std::string& target_hash) {
  return helpers::captured("finalize_restore", finalize_restore(app, target_hash));
}

}  // namespace ravlin::commands::restore

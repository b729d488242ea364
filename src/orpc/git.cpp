/*
 * Answers git requests by handing most of them to the command functions and turning their results
 * into handler results. The pull is the exception: its steps are written out here, because a
 * successful pull also changes the upstream flag, the cached status, the evolve state and the
 * change map. Those are application state reached through the app handle, so the handlers keep
 * nothing between calls. The status is read after the pull, and the later refreshes depend on it.
 */
#include "orpc/git.hpp"

#include <map>
#include <variant>

#include "commands/git.hpp"
#include "commands/helpers.hpp"
#include "git/auto_update.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/core.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/summary_scope.hpp"

namespace ravlin::orpc::git {

namespace {

using shared_types::CommitResult;
using shared_types::FileDiffContents;
using shared_types::GitState;
using shared_types::GitStatus;
using shared_types::OkResult;

namespace auto_update = ravlin::git::auto_update;

// Two labels for one operation: the dotted key goes to internal_err as the procedure name, the
// underscored one to capture_err as the command name.
constexpr std::string_view kPullKey = "git.pullFromUpstream";
constexpr std::string_view kPullCommand = "git_pull_from_upstream";

HandlerResult<OkResult> pull_from_upstream(const platform::AppHandle& app) {
  auto root = state::config_dir::ensure_git_repo_folder(app);
  if (!root)
    return std::unexpected(helpers::internal_err(kPullKey, commands::helpers::capture_err(kPullCommand, root.error())));
  logging::info(kLogTarget, "[git_pull_from_upstream] Pulling from upstream in {}", *root);
  auto decision = auto_update::pull_from_upstream(*root);
  if (!decision) {
    return std::unexpected(
        helpers::internal_err(kPullKey, commands::helpers::capture_err(kPullCommand, decision.error())));
  }
  // A skip reaches the caller as an error carrying the reason alone, without passing through
  // capture_err. The availability flag is cleared first, and the return comes before the refreshes
  // below, so cached status and change map stay as they were.
  if (const auto* skip = std::get_if<auto_update::Skip>(&decision->value)) {
    state::git_state::set_upstream_update_available(app, false);
    return std::unexpected(helpers::internal_err(kPullKey, skip->reason));
  }
  if (decision->is_fast_forward()) {
    state::git_state::mark_upstream_update_applied(app);
  } else {
    // Neither skipped nor fast-forwarded: the flag is cleared without recording an applied update,
    // and the call still goes on to refresh and answer OkResult.
    state::git_state::set_upstream_update_available(app, false);
  }
  // By now the pull has been decided and carried out, so a failed status read is only logged and
  // the caller still gets OkResult. In that case the evolve state and the change map are not
  // refreshed.
  if (auto status = state::git_state::status_and_cache(*root, app)) {
    state::evolve_state::refresh(app, status->changes);
    // With a clean head the change map is emptied; otherwise it is rebuilt through the summary
    // scope.
    if (status->clean_head) {
      state::change_map::clear(app);
    } else {
      state::summary_scope::refresh_change_map(app);
    }
  } else {
    logging::warn(kLogTarget, "[git_pull_from_upstream] Failed to refresh git state: {}", status.error());
  }
  return OkResult{};
}

}  // namespace

// Procedures are added under bare names such as "commit", while the error helpers get the full
// "git.commit". Nothing ties the two strings together, so a rename has to change both.
Router routes() {
  using shared_types::GitCommitFileInput;
  using shared_types::GitCommitInput;
  using shared_types::GitDiscardFileInput;
  using shared_types::GitFileDiffContentsInput;
  Router router;
  router.add("commit",
             procedure<GitCommitInput>([](const OrpcCtx& ctx, GitCommitInput in) -> HandlerResult<CommitResult> {
               return helpers::answer_twin("git.commit", commands::git::create_commit(ctx.app, in.message));
             }));
  router.add("commitFile", procedure<GitCommitFileInput>([](const OrpcCtx& ctx,
                                                            GitCommitFileInput in) -> HandlerResult<CommitResult> {
               return helpers::answer_twin("git.commitFile",
                                           commands::git::commit_single_file(ctx.app, in.filename, in.message));
             }));
  router.add(
      "discardFile",
      procedure<GitDiscardFileInput>([](const OrpcCtx& ctx, GitDiscardFileInput in) -> HandlerResult<OkResult> {
        // A failure returns from the handler here; on success the command's own value is dropped
        // and a plain OkResult answered.
        TRY_VOID(helpers::answer_twin("git.discardFile", commands::git::discard_single_file(ctx.app, in.filename)));
        return OkResult{};
      }));
  router.add("fileDiffContents",
             procedure<GitFileDiffContentsInput>([](const OrpcCtx& ctx, GitFileDiffContentsInput in)
                                                     -> HandlerResult<std::map<std::string, FileDiffContents>> {
               return helpers::answer_twin("git.fileDiffContents",
                                           commands::git::fetch_file_diff_contents(ctx.app, in.filenames));
             }));
  // Passed straight through with no error key, unlike the two status procedures below.
  router.add("state", procedure([](const OrpcCtx& ctx) -> HandlerResult<GitState> {
               return commands::git::get_git_state(ctx.app);
             }));
  router.add("status", procedure([](const OrpcCtx& ctx) -> HandlerResult<GitStatus> {
               return helpers::answer_twin("git.status", commands::git::git_status(ctx.app));
             }));
  router.add("statusAndCache", procedure([](const OrpcCtx& ctx) -> HandlerResult<GitStatus> {
               return helpers::answer_twin("git.statusAndCache", commands::git::git_status_and_cache(ctx.app));
             }));
  router.add("pullFromUpstream",
             procedure([](const OrpcCtx& ctx) -> HandlerResult<OkResult> { return pull_from_upstream(ctx.app); }));
  return router;
}

}  // namespace ravlin::orpc::git

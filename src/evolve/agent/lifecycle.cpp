/*
 * Runs one agent request between a snapshot of the repository and one of two ends: recording the
 * result or putting the repository back. The index file and the backup are taken first, then the
 * session is saved with the backup branch, and the agent loop starts after that. A failure of the
 * loop or of the git status after it leads to restore_after_failure; past that point the edits
 * stay even if a recording step fails. The evolve session is shared state, so it is read again
 * before each later save instead of reusing the copy from the start.
 */
#include "evolve/agent/lifecycle.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/evolutions.hpp"
#include "db/pool.hpp"
#include "env/config.hpp"
#include "evolve/agent/loop.hpp"
#include "evolve/session_control.hpp"
#include "git/exec.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/build_state.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/summary_scope.hpp"
#include "summarize/group_existing.hpp"
#include "summarize_pipeline/summarize_since.hpp"
#include "types/emit.hpp"
#include "types/evolve_event.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace ravlin::evolve::agent::lifecycle {

namespace {

namespace fs = std::filesystem;
namespace ev = types::evolve_event;
using shared_types::EvolutionFailureResult;
using shared_types::EvolutionResult;
using shared_types::EvolutionState;
using shared_types::EvolutionTelemetry;

constexpr std::string_view kTarget = "ravlin::evolve::lifecycle";

std::int64_t unix_ms(const utils::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

EvolutionTelemetry telemetry_of(const evolution::Evolution& evolution, std::int64_t duration_ms) {
  return EvolutionTelemetry{shared_types::EvolutionCounters::of(evolution), duration_ms};
}

// There is no Evolution to count from here, so the counters keep their default values.
EvolutionTelemetry failed_telemetry(std::int64_t duration_ms) {
  EvolutionTelemetry telemetry;
  telemetry.state = EvolutionState::Failed;
  telemetry.duration_ms = duration_ms;
  return telemetry;
}

// A repository without a commit gets no backup, so no run.
constexpr std::string_view kNoCommitYet =
    "The configuration repository has no commit yet, so its files cannot be backed up before the agent edits "
    "them. Commit the configuration once (git add -A, then git commit) and try again.";

// A failure before the run began: "<step>: <cause>".
Failure early_failure(std::string_view step, const Error& cause, std::int64_t duration_ms) {
  // With the step "Failed to get git repository root" and the cause "x", the text is "Failed to
  // get git repository root: x". The report takes its copy before the error is moved into the
  // result.
  Error error = rephrased(cause, "{}: {}", step, cause.message());
  EvolutionFailureResult report{error.message(), std::nullopt, failed_telemetry(duration_ms)};
  return Failure{std::move(report), std::move(error)};
}

// The run of this backup ended: its branch may be taken again. A mark left
// behind only keeps the branch longer than needed.
void end_run(const fs::path& repository_root, const git::exec::Backup& backup) {
  if (auto ended = git::exec::mark_run_ended(repository_root, backup.branch); !ended) {
    logging::warn(kTarget, "[evolution] the run of {} could not be marked as ended: {}", backup.branch, ended.error());
  }
}

// Holds the repository at stake in the session control from the backup on,
// and settles it when the run's outcome no longer needs the backup (at the
// latest when the run returns).
class AtStake {
 public:
  AtStake(std::shared_ptr<session_control::SessionControl> control, const std::optional<git::exec::Backup>& backup)
      : control_(std::move(control)) {
    if (backup) control_->at_stake(backup->branch);
  }
  // Covers the early returns: the destructor runs when the function is left, so a restore done on
  // a failure path is finished before the repository is released.
  ~AtStake() { settle(); }
  AtStake(const AtStake&) = delete;
  AtStake& operator=(const AtStake&) = delete;
  void settle() {
    // The exchange lets settle be called early and again by the destructor, while the control
    // hears of it once.
    if (std::exchange(settled_, true)) return;
    control_->settled();
  }

 private:
  std::shared_ptr<session_control::SessionControl> control_;
  bool settled_ = false;
};

// The failure's text gains the sentence saying that the repository could not
// be given back.
void add_not_restored(Failure& failure, const std::optional<std::string>& not_restored) {
  if (!not_restored) return;
  // The error's text and the report's text must stay equal, so the report is refreshed after the
  // sentence is added.
  Error said = std::move(failure.error).add_sentence(*not_restored);
  failure.error = std::move(said);
  failure.report.error = failure.error.message();
}

}  // namespace

// The order is working tree, index, run mark, session. A failed tree restore does not stop the
// index from being written back, and the session is saved as failed in each case, even when the
// restore was skipped.
std::optional<std::string> restore_after_failure(const platform::AppHandle& app, const fs::path& repository_root,
                                                 const std::optional<git::exec::Backup>& backup,
                                                 const std::optional<git::exec::IndexFile>& index_before) {
  // Holds the first failure; a later index error does not replace a tree error. It is set only in
  // the branch that has a backup, which the last line relies on when it reads the branch name.
  std::optional<std::string> problem;
  // In this debug case the tree and the index stay as the run left them, the branch keeps its
  // mark, and the caller gets no problem text.
  if (env::config::RavlinEnvSettings::resolve().debug_skip_restore_all) {
    logging::warn(kTarget, "[evolution] DEBUG_SKIP_RESTORE_ALL set — skipping restore_from_branch_ref");
  } else if (!backup) {
    logging::error(kTarget, "[evolution] restore_after_failure called without backup_branch — skipping restore");
  } else {
    if (auto restored = git::exec::restore_from_backup(repository_root, *backup); !restored) {
      logging::error(kTarget, "[evolution] restore_from_branch_ref failed: {}", restored.error());
      problem = restored.error().full_message();
    }
    if (const auto pause = app.try_state<RestorePause>(); pause && pause->midway) pause->midway();
    // The restore staged the snapshot; what the user had staged (and the
    // run's intent-to-add entries) is undone by the index file itself.
    if (index_before) {
      if (auto put_back = git::exec::write_index_file(repository_root, *index_before); !put_back) {
        logging::error(kTarget, "[evolution] giving the index back failed: {}", put_back.error());
        if (!problem) problem = put_back.error().full_message();
      }
    }
    // Given back whole, the run has ended; otherwise its branch holds the
    // only copy of the repository as it was and stays marked.
    if (!problem) end_run(repository_root, *backup);
  }
  const shared_types::EvolveSession current = state::evolve_state::get_session(app);
  // Starts from an empty session so that fields not copied below, the backup branch among them,
  // fall back to their defaults. The rollback fields are carried over, so the earlier rollback
  // point survives a failed run.
  shared_types::EvolveSession failed;
  failed.evolution_id = current.evolution_id;
  failed.current_changeset_id = current.current_changeset_id;
  failed.rollback_branch = current.rollback_branch;
  failed.rollback_store_path = current.rollback_store_path;
  failed.rollback_changeset_id = current.rollback_changeset_id;
  failed.last_evolution_state = EvolutionState::Failed;
  state::evolve_state::set_session(app, std::move(failed), {});
  if (!problem) return std::nullopt;
  return git::exec::not_restored_text(*problem, backup->branch, "run");
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> store_metadata(
    const platform::AppHandle& app, const shared_types::GitStatus& final_status) {
  const shared_types::EvolveSession session = state::evolve_state::get_session(app);
  std::optional<std::int64_t> row;
  const db::DbPool& pool = db::managed_pool(app);
  // A failed upsert does not end the work: the summaries are still attempted, with no row id. A
  // status without a branch is stored as "unknown".
  if (auto stored = db::evolutions::upsert(pool, session.evolution_id, final_status.branch.value_or("unknown"))) {
    row = *stored;
    logging::info(kTarget, "[evolution] upserted evolution record | id={}", *row);
  } else {
    logging::error(kTarget, "[evolution] failed to upsert evolution record: {}", stored.error());
  }
  const std::string base = state::summary_scope::active_summary_base_ref(app);
  // A stuck summary model must not hold a run that has finished: the run's
  // cancel request ends the summaries, and the run is stored without them.
  auto changeset = summarize::summarize_since(app, row, base, session_control::of(app)->cancel_token());
  // The row is returned even though the summaries failed, so one id can be present without the
  // other.
  if (!changeset) {
    logging::error(kTarget, "[evolution] summarization pipeline failed: {}", changeset.error());
    return {row, std::nullopt};
  }
  return {row, *changeset};
}

Outcome backup_evolve_and_record_changeset(const platform::AppHandle& app, std::string_view request,
                                           const std::vector<std::string>& withheld_tools,
                                           const provider_choice::Endpoints& endpoints, const Notice& notice) {
  const utils::Clock& clock = app.clock();
  const std::int64_t start_ms = unix_ms(clock);
  const utils::RunStart run = utils::RunStart::now(clock);
  auto elapsed = [&] { return unix_ms(clock) - start_ms; };

  auto config_dir = state::config_dir::ensure_config_dir_exists(app);
  if (!config_dir) return early_failure("Failed to get config directory", config_dir.error(), elapsed());
  auto root = state::config_dir::ensure_git_repo_folder(app);
  if (!root) return early_failure("Failed to get git repository root", root.error(), elapsed());
  const fs::path repository_root = *root;
  auto initial = git::query::status(repository_root);
  if (!initial) return early_failure("Failed to get initial git status", initial.error(), elapsed());
  logging::info(kTarget, "[evolution] Starting backup_evolve_and_record_changeset | branch={}",
                initial->branch.value_or("<none>"));
  state::git_state::update_git_status(app, *initial);

  shared_types::EvolveSession session = state::evolve_state::get_session(app);
  // Without a commit there is nothing to put a snapshot on top of, and a
  // run that could not be undone is not started.
  if (!git::query::has_head_commit(repository_root)) {
    return Failure{EvolutionFailureResult{std::string(kNoCommitYet), std::nullopt, failed_telemetry(elapsed())},
                   Error(std::string(kNoCommitYet))};
  }
  // Read before the agent runs, because a restore from the snapshot alone would not bring back
  // what the user had staged.
  auto index_before = git::exec::read_index_file(repository_root);
  if (!index_before) return early_failure("Failed to create backup branch", index_before.error(), elapsed());
  auto taken = git::exec::create_evolution_backup(repository_root, session.evolution_id,
                                                  session.current_changeset_id.value_or(0));
  if (!taken) return early_failure("Failed to create backup branch", taken.error(), elapsed());
  // The result may hold no backup without being an error, so later uses test it first.
  const std::optional<git::exec::Backup> backup = std::move(*taken);
  const std::optional<std::string> backup_branch = backup ? std::optional(backup->branch) : std::nullopt;
  AtStake stake(session_control::of(app), backup);
  if (backup_branch) {
    logging::info(kTarget, "[evolution] backup branch created | branch={}", *backup_branch);
    if (!backup->kept.empty()) {
      const std::string kept = git::exec::kept_backups_text(*backup);
      logging::warn(kTarget, "[evolution] {}", kept);
      // An empty std::function throws when called, and the default notice is empty.
      if (notice) notice(kept);
    }
    if (auto marked = git::exec::mark_run_unfinished(repository_root, *backup); !marked) {
      logging::warn(kTarget, "[evolution] the run could not be marked as under way: {}", marked.error());
    }
    session.backup_branch = backup_branch;
    // Set once and then kept: if run one is backed up on A and run two on B, and nothing clears
    // the field in between, the session names B as backup and A as rollback.
    if (!session.rollback_branch) session.rollback_branch = backup_branch;
    // The store path and its change-set id are taken from the same build record, or both cleared,
    // so they describe one build.
    if (!session.rollback_store_path) {
      if (auto built = state::build_state::get(app)) {
        session.rollback_store_path = built->ravlin_built_store_path;
        session.rollback_changeset_id = built->changeset_id;
      } else {
        session.rollback_store_path.reset();
        session.rollback_changeset_id.reset();
      }
    }
    // Saved before the agent starts, so the backup branch is on record while files are being
    // edited.
    state::evolve_state::set_session(app, session, initial->changes);
  }

  auto generated = loop::generate_evolution(app, *config_dir, request, withheld_tools, endpoints);
  if (!generated) {
    const std::int64_t duration = elapsed();
    // The status must be read before the restore, which removes the run's edits; the report then
    // shows what the run had done. If it cannot be read, the report goes without it. The duration
    // is fixed at this point too and leaves out the restore time.
    auto final_status = git::query::status(repository_root);
    const auto not_restored = restore_after_failure(app, repository_root, backup, *index_before);
    Failure failure;
    if (final_status) failure.report.git_status = std::move(*final_status);
    // A run error carries the progress made, so its counters reach the report and its message is
    // used without a prefix. Other errors get the prefix and default counters.
    if (const auto* run_error = evolution::run_error_of(generated.error())) {
      failure.report.error = run_error->message;
      // The run error was obtained from the error that is moved below, so it is read first.
      failure.report.telemetry = EvolutionTelemetry{run_error->progress, duration};
      failure.error = std::move(generated.error());
    } else {
      failure.error = rephrased(generated.error(), "AI evolution failed: {}", generated.error().message());
      failure.report.error = failure.error.message();
      failure.report.telemetry = failed_telemetry(duration);
    }
    add_not_restored(failure, not_restored);
    return failure;
  }
  const evolution::Evolution& evolution = *generated;
  logging::info(kTarget, "[evolution] AI evolution complete | iterations={}", evolution.iterations);

  if (evolution.state == EvolutionState::Conversational) {
    stake.settle();  // nothing to give back: the tree is the run's answer
    logging::info(kTarget, "[evolution] Conversational response — skipping git/db workflow");
    shared_types::EvolveSession current = state::evolve_state::get_session(app);
    current.last_evolution_state = EvolutionState::Conversational;
    EvolutionResult result;
    result.evolve_state = state::evolve_state::set_session(app, std::move(current), initial->changes);
    result.telemetry = telemetry_of(evolution, elapsed());
    result.git_status = *initial;
    result.conversational_response = evolution.summary;
    types::emit_evolve_event(app, ev::complete(run, evolution.iterations, evolution.summary.value_or(""),
                                               result.telemetry, evolution.summary));
    if (backup) end_run(repository_root, *backup);
    return result;
  }

  auto final_status = git::query::status(repository_root);
  // Without the final status the run cannot be recorded, so a finished run is undone here like a
  // failed one.
  if (!final_status) {
    const std::int64_t duration = elapsed();
    const auto not_restored = restore_after_failure(app, repository_root, backup, *index_before);
    EvolutionTelemetry telemetry = telemetry_of(evolution, duration);
    // The telemetry carries the state the agent finished with, so that is overwritten; the
    // counters of the finished run are kept.
    telemetry.state = EvolutionState::Failed;
    Error error = rephrased(final_status.error(), "Failed to get final git status: {}", final_status.error().message());
    Failure failure{EvolutionFailureResult{error.message(), std::nullopt, telemetry}, std::move(error)};
    add_not_restored(failure, not_restored);
    return failure;
  }
  stake.settle();  // the run's edits are its result: what follows only records them
  types::emit_evolve_event(app, ev::analyzing(run, std::nullopt));
  state::git_state::update_git_status(app, *final_status);

  // Either id may be none after a failed step, and none then replaces the former value in the
  // session.
  const auto [row, changeset] = store_metadata(app, *final_status);
  shared_types::EvolveSession stored = state::evolve_state::get_session(app);
  stored.evolution_id = row;
  stored.current_changeset_id = changeset;
  stored.backup_branch = backup_branch;
  stored.last_evolution_state = evolution.state;
  EvolutionResult result;
  result.evolve_state = state::evolve_state::set_session(app, std::move(stored), final_status->changes);

  // When the change sets cannot be found, an empty map is stored and returned instead of failing
  // the run.
  auto found = state::summary_scope::found_change_sets_since(app, state::summary_scope::active_summary_base_ref(app));
  result.change_map = found ? summarize::group_existing::from_change_sets(std::move(*found))
                            : shared_types::SemanticChangeMap{};
  state::change_map::update(app, result.change_map);

  // Measured after the summaries and the change map, so their time counts in the duration.
  result.telemetry = telemetry_of(evolution, elapsed());
  types::emit_evolve_event(
      app, ev::complete(run, evolution.iterations, evolution.summary.value_or(""), result.telemetry, std::nullopt));
  // Moved this late because the changes in it are still needed for saving the session above.
  result.git_status = std::move(*final_status);
  // The mark goes last, so a run interrupted while it is being recorded still keeps its branch.
  if (backup) end_run(repository_root, *backup);
  return result;
}

}  // namespace ravlin::evolve::agent::lifecycle

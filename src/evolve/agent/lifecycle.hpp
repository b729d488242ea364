#pragma once
// The bookkeeping around one agent run: the working tree is saved as a
// snapshot commit on a backup branch (HEAD does not move) and the evolve
// session names that branch; then the run; then either the run is stored
// (history-database row, change summaries, session, change map, the
// "complete" event) or, after a failure, the working tree is restored from
// the backup branch. Nothing is built, committed or activated here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "git/exec.hpp"
#include "platform/app.hpp"
#include "provider_choice/provider_choice.hpp"
#include "shared_types/evolve_result.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::agent::lifecycle {

// A run that failed: what its caller reports, and the error it came from.
// The error's top-level message is the report's text; its chain keeps where
// the failure began, and its payloads say what kind it is (loop::Cancelled
// for a run the user cancelled).
struct Failure {
  shared_types::EvolutionFailureResult report;
  Error error;
};

using Outcome = std::variant<shared_types::EvolutionResult, Failure>;

// The report of a failed run; null for a run that finished.
inline const shared_types::EvolutionFailureResult* failure_report(const Outcome& outcome) {
  const auto* failure = std::get_if<Failure>(&outcome);
  return failure != nullptr ? &failure->report : nullptr;
}

// A line for the person who started the run, beside the log (the command
// line prints it).
using Notice = std::function<void(std::string_view line)>;

// Runs the request with the bookkeeping around it; the tools named in
// `withheld_tools` are not offered to the model. From the backup until the
// run's outcome is known and, after a failure, the repository was given back,
// the session control holds the repository at stake
// (session_control::SessionControl::at_stake). While it runs, its backup
// branch is marked as that of a run under way (git::exec::mark_run_unfinished)
// until the run finished or gave the repository back whole; a backup that
// had to step around the branch of a run that never ended says so through
// `notice`.
Outcome backup_evolve_and_record_changeset(const platform::AppHandle& app, std::string_view request,
                                           const std::vector<std::string>& withheld_tools,
                                           const provider_choice::Endpoints& endpoints = {}, const Notice& notice = {});

// A step of the restore a test build holds still, between giving back the
// working tree and the index (managed state; none in a program).
struct RestorePause {
  std::function<void()> midway;
};

// Brings the working tree back to the backup, byte for byte, and puts the
// index file taken before the run back in place (unless the setting
// DEBUG_SKIP_RESTORE_ALL is true), then saves the session without backup
// branch and with the state "failed". Never fails: problems are logged, and
// when the repository could not be given back the answer is a sentence for
// the user that says so and names the branch holding the files as they were.
std::optional<std::string> restore_after_failure(const platform::AppHandle& app,
                                                 const std::filesystem::path& repository_root,
                                                 const std::optional<git::exec::Backup>& backup,
                                                 const std::optional<git::exec::IndexFile>& index_before);

// Stores the run: its history-database row and its change summaries (which a
// cancel request of the session ends early). Gives the row id and the
// change-set id, each none when its step failed; failures are logged with
// their causes.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> store_metadata(
    const platform::AppHandle& app, const shared_types::GitStatus& final_status);

}  // namespace ravlin::evolve::agent::lifecycle

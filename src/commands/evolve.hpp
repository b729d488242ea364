#pragma once
// Starting, answering and cancelling an evolution: the bodies of the shell
// commands darwin_evolve, darwin_evolve_answer and darwin_evolve_cancel,
// which the procedures darwin.evolve, darwin.fixWithAi, darwin.evolveAnswer
// and darwin.evolveCancel run as well.
//
// One run keeps a session transcript: its "prompt" record first, the lines
// of the run, and after a run that ended without error its "result" record;
// the body returns only once every line is written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/evolve.hpp"

namespace ravlin::commands::evolve {

inline constexpr std::string_view kLogTarget = "ravlin::commands::evolve";
inline constexpr std::string_view kCancelledByUser = "Evolution cancelled by user";
// The number of log lines a repair request shows of the failed build.
inline constexpr std::size_t kFixLogLines = 200;

// One whole evolution with its transcript; returns when the run has ended.
// A failure answers the run's error: a cancelled run's as it is, any
// other through capture_err under "darwin_evolve". While a run is active a
// second one is refused (the application serves one at a time) before
// anything changes.
Result<void> run_evolve(const platform::AppHandle& app, std::string_view description);

// The repair request for a failed system build, made of the instruction, the
// error type (when given), the failing line and the build output (when it is
// not blank).
std::string build_fix_description(std::string_view failing_line, const std::optional<std::string>& error_type,
                                  std::string_view build_output);

// Runs the repair request for the failing line, showing the last 200 lines
// of the newest apply log (no build output without one).
Result<void> run_fix(const platform::AppHandle& app, std::string_view failing_line,
                     const std::optional<std::string>& error_type);

// Hands the answer to the question the running agent waits on. Errors, not
// passed through capture_err: "No pending question to answer", "Failed to
// send question response".
Result<shared_types::OkResult> answer_evolve_question(const platform::AppHandle& app, std::string answer);

// Requests the running evolution to stop; answers at once.
shared_types::EvolveCancelResult cancel_evolve(const platform::AppHandle& app);

}  // namespace ravlin::commands::evolve

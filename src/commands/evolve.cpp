/*
 * Runs one evolution from start to end, and lets other callers answer or cancel it meanwhile.
 * run_evolve takes a lease from the session control, opens a transcript if it can, hands the work
 * to the lifecycle and turns the outcome into its result. run_fix only builds a description from
 * the newest build log and then takes the same path. The answer and cancel calls reach the run
 * through the same session control, since run_evolve itself does not return until the run is over.
 */
#include "commands/evolve.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <variant>

#include "commands/helpers.hpp"
#include "evolve/agent/lifecycle.hpp"
#include "evolve/agent/log_text.hpp"
#include "evolve/agent/loop.hpp"
#include "evolve/session_control.hpp"
#include "logging/log.hpp"
#include "rebuild/darwin/apply_log.hpp"
#include "state/session_log.hpp"
#include "state/summary_scope.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::commands::evolve {

namespace {

namespace session_control = ravlin::evolve::session_control;
namespace lifecycle = ravlin::evolve::agent::lifecycle;
using shared_types::EvolutionFailureResult;
using shared_types::EvolutionResult;

constexpr std::string_view kCommand = "darwin_evolve";

// Ends with an empty line, so the details appended to it start a paragraph of their own.
constexpr std::string_view kFixInstruction =
    "The most recent `darwin-rebuild` failed. Diagnose the failure from the build output below and edit the Nix "
    "configuration to fix it. Make the smallest change that resolves the error.\n\n";

}  // namespace

Result<void> run_evolve(const platform::AppHandle& app, std::string_view description) {
  const auto control = session_control::of(app);
  // Clears the cancel request of an earlier run.
  auto lease = control->start_run();
  // The lease lives until the function returns, so it outlasts the flush and the reset of the
  // session path at the end.
  if (!lease) return std::unexpected(lease.error());

  // Stays empty when no transcript could be created. The run then goes on without one, and the
  // later append tests for it.
  std::optional<std::filesystem::path> transcript;
  const ai::log_files::LogContext log_context{&app.clock(), app.folders()};
  if (auto created = state::session_log::create_session_log(log_context)) {
    transcript = *created;
    state::session_log::set_session_path(app, transcript);
    wire::Value prompt = wire::Value::object();
    prompt["description"] = std::string(description);
    state::session_log::append_event_ordered(app, *transcript, "prompt", std::move(prompt));
  } else {
    logging::debug(kLogTarget, "[darwin_evolve] running without a session transcript: {}", created.error());
  }

  const lifecycle::Outcome outcome = lifecycle::backup_evolve_and_record_changeset(app, description, {});

  // Starts as success; only the failure branch below replaces it.
  Result<void> result;
  if (const auto* done = std::get_if<EvolutionResult>(&outcome)) {
    if (transcript) state::session_log::append_event_ordered(app, *transcript, "result", wire::to_value(*done));
  } else {
    const auto& [failure, error] = std::get<lifecycle::Failure>(outcome);
    const bool run_cancelled = error.payload<ravlin::evolve::agent::loop::Cancelled>() != nullptr;
    // Either sign is enough. A run may end with another error, such as a failed build, after the
    // user asked to stop; the control's flag then still makes it count as cancelled.
    const bool cancelled = control->is_cancelled() || run_cancelled;
    // Done for cancelled and failed runs alike, before the two are told apart.
    state::summary_scope::refresh_change_map(app);
    if (cancelled) {
      logging::info(kLogTarget, "[darwin_evolve] cancelled after {} iterations and {} build attempts",
                    failure.telemetry.iterations, failure.telemetry.build_attempts);
      // A run that was cancelled logged it; the line above tells how far it
      // got. Any other failure is logged by the command frame.
      result = run_cancelled ? fail(Error(error).mark_chain_logged()) : fail(error);
    } else {
      logging::warn(kLogTarget, "[darwin_evolve] failed after {} iterations and {} build attempts",
                    failure.telemetry.iterations, failure.telemetry.build_attempts);
      result = std::unexpected(helpers::capture_err(kCommand, error));
    }
  }

  // Both branches lead here. A return added above would skip the flush and leave the session path
  // pointing at the transcript of a finished run.
  state::session_log::flush_ordered(app);
  state::session_log::set_session_path(app, std::nullopt);
  return result;
}

// With error type "eval", failing line "error: x" and blank output, the text is the instruction,
// "Error type: eval", "Failing output line:" and "error: x", and nothing more.
std::string build_fix_description(std::string_view failing_line, const std::optional<std::string>& error_type,
                                  std::string_view build_output) {
  std::string text(kFixInstruction);
  if (error_type) text += fmt::format("Error type: {}\n", *error_type);
  text += fmt::format("Failing output line:\n{}\n", failing_line);
  // Output of white space alone gets no heading. The output is not shortened here although the
  // heading names a line count, so the caller must pass no more than that.
  if (!utils::trim_unicode(build_output).empty()) {
    text += fmt::format("\nBuild output (last {} lines):\n{}\n", kFixLogLines, build_output);
  }
  return text;
}

Result<void> run_fix(const platform::AppHandle& app, std::string_view failing_line,
                     const std::optional<std::string>& error_type) {
  // A log that cannot be read becomes empty text, which drops the output section instead of
  // stopping the repair.
  const std::string output = rebuild::darwin::read_latest_rebuild_log_tail(app, kFixLogLines).value_or(std::string());
  return run_evolve(app, build_fix_description(failing_line, error_type, output));
}

Result<shared_types::OkResult> answer_evolve_question(const platform::AppHandle& app, std::string answer) {
  // The answer is the user's own text and may hold a secret.
  logging::info(kLogTarget, "User answered agent question: {}", ravlin::evolve::agent::log_text(answer));
  // The move gives the text away, so it has to follow the log line that reads it.
  auto sent = session_control::of(app)->send_question_response(std::move(answer));
  if (!sent) return std::unexpected(sent.error());
  return shared_types::OkResult{};
}

shared_types::EvolveCancelResult cancel_evolve(const platform::AppHandle& app) {
  // The reply is the same whether or not a run is active. The run ends later, in run_evolve, and
  // the next start clears the request.
  session_control::of(app)->cancel();
  logging::info(kLogTarget, "Evolution cancellation requested");
  return shared_types::EvolveCancelResult{true, "Cancellation requested"};
}

}  // namespace ravlin::commands::evolve

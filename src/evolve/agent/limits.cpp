/*
 * Turns a reached limit into a decision about the run and keeps the arithmetic of the limits. The
 * caller tests a limit and then asks here; the call blocks until the user answers and returns a
 * Decision. On Continue the caller applies the matching RunLimits extension, and on Stop it has
 * the stop message and state written into the evolution record. The question and the stop message
 * share one label function, so both name the reached value in the same words.
 */
#include "evolve/agent/limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "evolve/agent/log_text.hpp"
#include "evolve/session_control.hpp"
#include "logging/log.hpp"
#include "types/emit.hpp"
#include "types/evolve_event.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::agent::limits {

namespace {

constexpr std::string_view kTarget = "ravlin::evolve";

namespace ev = types::evolve_event;

}  // namespace

// Token counts are scaled by the largest unit they reach and shown with one decimal: 1,500,000
// gives "1.5M tokens", 12,340 gives "12.3K tokens" and 999 stays "999 tokens". The other kinds
// print the plain number.
std::string attempts_label(EvolutionLimitKind kind, std::uint64_t value) {
  switch (kind) {
    case EvolutionLimitKind::NoProgress:
    case EvolutionLimitKind::MaxIterations:
      return fmt::format("{} attempts", value);
    case EvolutionLimitKind::BuildAttempts:
      return fmt::format("{} build attempts", value);
    case EvolutionLimitKind::UnverifiedDone:
      return fmt::format("{} unverified attempts to finish", value);
    case EvolutionLimitKind::TokenBudget:
      if (value >= 1'000'000) return fmt::format("{:.1f}M tokens", static_cast<double>(value) / 1'000'000.0);
      if (value >= 1'000) return fmt::format("{:.1f}K tokens", static_cast<double>(value) / 1'000.0);
      return fmt::format("{} tokens", value);
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return {};
}

std::string limit_prompt(EvolutionLimitKind kind, std::uint64_t value) {
  if (kind == EvolutionLimitKind::TokenBudget) {
    return fmt::format("The AI has used {}. Keep going?", attempts_label(kind, value));
  }
  return fmt::format("The AI has made {}. Keep going?", attempts_label(kind, value));
}

bool should_continue_after_limit(std::string_view answer) {
  // Only ASCII letters are folded, and the whole answer must match an entry, so "yes please"
  // counts as a no.
  const std::string normalized = utils::ascii_lowercase(utils::trim_unicode(answer));
  // The last entry is the lower-cased form of the "Yes, keep going" option offered by
  // ask_to_continue_after_limit. If that option is reworded without this list, choosing it would
  // stop the run.
  static constexpr std::array<std::string_view, 5> kYes = {"y", "yes", "continue", "keep going", "yes, keep going"};
  return std::find(kYes.begin(), kYes.end(), normalized) != kYes.end();
}

std::string stop_message(EvolutionLimitKind kind, std::uint64_t value) {
  const std::string label = attempts_label(kind, value);
  switch (kind) {
    case EvolutionLimitKind::NoProgress:
      return fmt::format("Evolution stopped after {} because the AI had not started making concrete changes.", label);
    case EvolutionLimitKind::MaxIterations:
      return fmt::format("Evolution stopped after reaching {}. The current conversation context was preserved.", label);
    case EvolutionLimitKind::BuildAttempts:
      return fmt::format(
          "Evolution stopped after reaching {}. You can review the current changes or continue with a follow-up "
          "prompt.",
          label);
    case EvolutionLimitKind::TokenBudget:
      return fmt::format(
          "Evolution stopped after consuming {}. You can review the current changes or continue with a follow-up "
          "prompt.",
          label);
    case EvolutionLimitKind::UnverifiedDone:
      return fmt::format(
          "Evolution stopped after {} — the changes never passed a build check. You can review the current changes "
          "or continue with a follow-up prompt.",
          label);
  }
  return {};
}

RunLimits RunLimits::from(const state::agent_limits::UserPreferences& preferences) {
  RunLimits limits;
  limits.max_iterations = std::max<std::uint64_t>(preferences.max_iterations, 1);
  // Three quarters of the iteration limit in whole numbers: 25 * 75 / 100 is 1875 / 100, so 18.
  // Multiplying first matters, as 75 / 100 alone is 0. A limit of 1 gives 0 here and is raised to
  // 1.
  limits.no_progress_iteration = std::max<std::uint64_t>(limits.max_iterations * 75 / 100, 1);
  limits.max_build_attempts = std::max<std::uint64_t>(preferences.max_build_attempts, 1);
  limits.token_budget = std::max<std::uint32_t>(preferences.max_token_budget, 1);
  // The steps copy the limits after they were raised to at least 1, so no step is zero and each
  // extension grants one more allowance of the original size.
  limits.iterations_step = limits.max_iterations;
  limits.no_progress_step = limits.no_progress_iteration;
  limits.build_attempts_step = limits.max_build_attempts;
  limits.token_budget_step = limits.token_budget;
  return limits;
}

void RunLimits::extend_token_budget() {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // The room left is compared before adding, because the unsigned sum would wrap. With a step of
  // 750,000 a budget of 4,294,000,000 grows to 4,294,750,000; the next extension finds that above
  // 4,294,217,295 and settles on the maximum.
  token_budget = token_budget > max - token_budget_step ? max : token_budget + token_budget_step;
}

void RunLimits::extend_no_progress() {
  no_progress_iteration += no_progress_step;
  // With the defaults the first extension moves 18 to 36, past the iteration limit of 25, so that
  // limit becomes 36 too. Otherwise the run would be asked about again at iteration 25.
  max_iterations = std::max(max_iterations, no_progress_iteration);
}

bool RunLimits::extend_iterations(std::uint64_t build_attempts) {
  max_iterations += iterations_step;
  // Tested against the build limit as it stood before this call. With 5 attempts of 5 the limit
  // becomes 10, which spares the user a second question about builds right after this one.
  if (build_attempts < max_build_attempts) return false;
  max_build_attempts += build_attempts_step;
  return true;
}

void RunLimits::extend_build_attempts() { max_build_attempts += build_attempts_step; }

Decision ask_to_continue_after_limit(const platform::AppHandle& app, const utils::RunStart& run,
                                     std::uint64_t iteration, EvolutionLimitKind kind, std::uint64_t value,
                                     bool ask_allowed) {
  const std::string question = limit_prompt(kind, value);
  // Returns before a question is opened, so a run without a user never waits.
  if (!ask_allowed) {
    logging::info(kTarget, "{} Limit reached in a non-interactive context; stopping evolution.", question);
    types::emit_evolve_event(
        app,
        ev::info(run, iteration,
                 fmt::format("{} Defaulting to stop because this run cannot accept interactive input.", question)));
    return Decision::Stop;
  }
  const auto control = session_control::of(app);
  // The answer channel is open before the user can see the question.
  session_control::PendingQuestion pending = control->open_question();
  types::emit_evolve_event(app,
                           ev::question(run, iteration, question, std::vector<std::string>{"Yes, keep going", "Stop"},
                                        shared_types::QuestionKind::Checkpoint));
  logging::info(kTarget, "Limit reached; waiting for user decision: {}", question);
  const session_control::QuestionResponse response = pending.wait(control->cancel_token());
  // Only Answered goes on to read the answer; the other two ends return from the switch.
  switch (response.end) {
    case session_control::QuestionResponse::End::Cancelled:
      logging::warn(kTarget, "Evolution cancelled while waiting for limit decision");
      return Decision::Cancelled;
    case session_control::QuestionResponse::End::Closed:
      logging::warn(kTarget, "Limit decision channel closed; stopping evolution");
      return Decision::Stop;
    case session_control::QuestionResponse::End::Answered:
      break;
  }
  // Anything outside the accepted answers is a stop, an empty answer included.
  if (should_continue_after_limit(response.answer)) {
    logging::info(kTarget, "User chose to continue after reaching an evolution limit");
    types::emit_evolve_event(app, ev::answered(run, iteration, response.answer));
    types::emit_evolve_event(app, ev::info(run, iteration, "Continuing evolution..."));
    return Decision::Continue;
  }
  // The answer can be free text, so the log line gets it through log_text while the event below
  // carries it unchanged.
  logging::info(kTarget, "User chose to stop after reaching an evolution limit: {}", log_text(response.answer));
  types::emit_evolve_event(app, ev::answered(run, iteration, response.answer));
  return Decision::Stop;
}

void finish_after_limit_stop(const platform::AppHandle& app, evolution::Evolution& evolution,
                             const utils::RunStart& run, std::uint64_t iteration, EvolutionLimitKind kind,
                             std::uint64_t value) {
  std::string message = stop_message(kind, value);
  logging::info(kTarget, "{}", message);
  types::emit_evolve_event(app, types::evolve_event::info(run, iteration, message));
  // Moved last, after the log line and the event have used it. With the summary set, the loop's
  // finish step stores this text in chat memory instead of looking for the last assistant message.
  evolution.summary = std::move(message);
  evolution.state = shared_types::EvolutionState::LimitReached;
}

}  // namespace ravlin::evolve::agent::limits

#pragma once
// The five limits of a run and what happens when one is reached: the user is
// asked (a "checkpoint" question) whether to keep going, and a yes extends
// the limit; a run that cannot ask (the command line withholds `ask_user`)
// stops at the first limit, as an orderly end with a message naming it.

#include <cstdint>
#include <string>
#include <string_view>

#include "evolve/evolution.hpp"
#include "platform/app.hpp"
#include "state/agent_limits.hpp"
#include "utils/time.hpp"

namespace ravlin::evolve::agent::limits {

// In this order: the numeric codes 0 to 4.
enum class EvolutionLimitKind {
  NoProgress,      // no edit or build check by the no-progress iteration
  MaxIterations,   // the iteration limit
  BuildAttempts,   // the build-attempts limit (every build check counts)
  TokenBudget,     // the provider-reported tokens
  UnverifiedDone,  // a third `done` refused for lack of a passing build
};

// "18 attempts", "5 build attempts", "750.0K tokens", "3 unverified attempts
// to finish".
std::string attempts_label(EvolutionLimitKind kind, std::uint64_t value);

// "The AI has used {label}. Keep going?" for tokens, "The AI has made
// {label}. Keep going?" otherwise.
std::string limit_prompt(EvolutionLimitKind kind, std::uint64_t value);

// Whether an answer means "keep going": after trimming and lower-casing,
// exactly "y", "yes", "continue", "keep going" or "yes, keep going".
bool should_continue_after_limit(std::string_view answer);

// The message a run that stopped at the limit ends with.
std::string stop_message(EvolutionLimitKind kind, std::uint64_t value);

// The run's limits, set from the agent limit preferences and changed only by
// extensions. Limits of zero count as 1.
struct RunLimits {
  std::uint64_t max_iterations = 25;
  std::uint64_t no_progress_iteration = 18;
  std::uint64_t max_build_attempts = 5;
  std::uint32_t token_budget = 750000;
  // What one extension adds.
  std::uint64_t iterations_step = 25;
  std::uint64_t no_progress_step = 18;
  std::uint64_t build_attempts_step = 5;
  std::uint32_t token_budget_step = 750000;

  static RunLimits from(const state::agent_limits::UserPreferences& preferences);

  // Budget + step, held at the 32-bit maximum.
  void extend_token_budget();
  // The no-progress iteration moves on by its step; the iteration limit
  // becomes at least that iteration.
  void extend_no_progress();
  // The iteration limit moves on; when the build attempts have reached their
  // limit, that limit too. Returns whether it was.
  bool extend_iterations(std::uint64_t build_attempts);
  void extend_build_attempts();
  bool operator==(const RunLimits&) const = default;
};

enum class Decision { Continue, Stop, Cancelled };

// Asks the user whether to go on after the limit (or, when the run cannot
// ask, stops at once with an info event). Waits for the answer; a cancel
// request ends the wait as cancelled, a closed channel is a stop.
Decision ask_to_continue_after_limit(const platform::AppHandle& app, const utils::RunStart& run,
                                     std::uint64_t iteration, EvolutionLimitKind kind, std::uint64_t value,
                                     bool ask_allowed);

// Ends the run at the limit: the stop message becomes the summary (logged and
// sent as an info event) and the state "limitReached".
void finish_after_limit_stop(const platform::AppHandle& app, evolution::Evolution& evolution,
                             const utils::RunStart& run, std::uint64_t iteration, EvolutionLimitKind kind,
                             std::uint64_t value);

}  // namespace ravlin::evolve::agent::limits

/*
 * Builds the record of one agent run and the error that a stopped run ends with. Thoughts and tool
 * calls are appended in call order, and the record is reduced to counters when the run fails.
 * Those counters travel inside the program's general error as a payload, which `run_error_of`
 * finds again further up.
 */
#include "evolve/evolution.hpp"

#include <fmt/format.h>

#include "utils/random.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::evolve::evolution {

// Whatever is not set here keeps its default.
Evolution new_evolution(std::string request, const utils::Clock& clock) {
  Evolution evolution;
  evolution.id = utils::uuid_v4();
  evolution.created_at = static_cast<std::int64_t>(utils::unix_now(clock));
  evolution.state = EvolutionState::Pending;
  evolution.prompt = std::move(request);
  return evolution;
}

void add_thought(Evolution& evolution, const utils::RunStart& run, std::uint64_t iteration, std::string category,
                 std::string content) {
  evolution.thinking.push_back(shared_types::ThinkingEntry{
      .timestamp_ms = run.timestamp_ms(),
      .iteration = iteration,
      .category = std::move(category),
      .content = std::move(content),
  });
}

void add_tool_call(Evolution& evolution, const utils::RunStart& run, std::uint64_t iteration, std::string tool,
                   std::string args_summary, std::string result_summary, bool success) {
  evolution.tool_calls.push_back(shared_types::ToolCallRecord{
      .timestamp_ms = run.timestamp_ms(),
      .iteration = iteration,
      .tool = std::move(tool),
      .args_summary = std::move(args_summary),
      .result_summary = std::move(result_summary),
      .success = success,
  });
}

// Only the returned counters say "failed"; the record's own state is not changed.
EvolutionProgress failed_progress(const Evolution& evolution) {
  EvolutionProgress progress = EvolutionProgress::of(evolution);
  progress.state = EvolutionState::Failed;
  return progress;
}

// The payload is a copy of the whole run error, while the visible message stays the plain text.
Error EvolutionRunError::into_error() const { return Error(message).with_payload(*this); }

std::string EvolutionRunError::debug_text() const {
  std::string quoted;
  wire::debug_string(quoted, message);
  const auto& p = progress;
  // Doubled braces print as single ones; the message is quoted beforehand.
  return fmt::format(
      "EvolutionRunError {{ message: {}, progress: EvolutionProgress {{ state: {}, iterations: {}, "
      "build_attempts: {}, total_tokens: {}, edits_count: {}, thinking_count: {}, tool_calls_count: {} }} }}",
      quoted, wire::debug_text(p.state), p.iterations, p.build_attempts, p.total_tokens, p.edits_count,
      p.thinking_count, p.tool_calls_count);
}

// The result points to the payload held by the error, so it must not be used after the error is
// gone.
const EvolutionRunError* run_error_of(const Error& error) { return error.payload<EvolutionRunError>(); }

}  // namespace ravlin::evolve::evolution

/*
 * Condenses a run record into counters and describes the records that report on a run, with or
 * without an error. EvolutionCounters::of takes the run's totals and reduces its lists to their
 * sizes; the telemetry description lists the same seven values and adds a duration. Both result
 * records carry telemetry and a git status.
 */
#include "shared_types/evolve_result.hpp"

namespace ravlin::shared_types {

using wire::field;

// Reads the run without changing it, and keeps only the lengths of the lists: two edits and five
// tool calls become edits_count 2 and tool_calls_count 5. The initialisers have to follow the
// declaration order of the members, and one left out would silently take its default.
EvolutionCounters EvolutionCounters::of(const Evolution& evolution) {
  return EvolutionCounters{
      .state = evolution.state,
      .iterations = evolution.iterations,
      .build_attempts = evolution.build_attempts,
      .total_tokens = evolution.total_tokens,
      .edits_count = evolution.edits.size(),
      .thinking_count = evolution.thinking.size(),
      .tool_calls_count = evolution.tool_calls.size(),
  };
}

const wire::RecordInfo<EvolutionTelemetry>& wire_info(wire::Tag<EvolutionTelemetry>) {
  using T = EvolutionTelemetry;
  // Seven fields name T explicitly as the record type. A pointer to an inherited member has the
  // type of the base that declares it, so the record cannot be deduced from such a pointer.
  static const auto info = wire::record<T>("EvolutionTelemetry", "",
                                           {
                                               field<&T::state, T>("state"),
                                               field<&T::iterations, T>("iterations"),
                                               field<&T::build_attempts, T>("buildAttempts"),
                                               field<&T::total_tokens, T>("totalTokens"),
                                               field<&T::edits_count, T>("editsCount"),
                                               field<&T::thinking_count, T>("thinkingCount"),
                                               field<&T::tool_calls_count, T>("toolCallsCount"),
                                               field<&T::duration_ms>("durationMs"),
                                           });
  return info;
}

const wire::RecordInfo<EvolutionResult>& wire_info(wire::Tag<EvolutionResult>) {
  using R = EvolutionResult;
  static const auto info = wire::record<R>("EvolutionResult", "",
                                           {
                                               field<&R::change_map>("changeMap"),
                                               field<&R::git_status>("gitStatus"),
                                               field<&R::evolve_state>("evolveState"),
                                               field<&R::conversational_response>("conversationalResponse"),
                                               field<&R::telemetry>("telemetry"),
                                           });
  return info;
}

// Has no changeMap or evolveState, so a reader of a failure gets only the error, the git status
// and the telemetry.
const wire::RecordInfo<EvolutionFailureResult>& wire_info(wire::Tag<EvolutionFailureResult>) {
  using R = EvolutionFailureResult;
  static const auto info = wire::record<R>("EvolutionFailureResult", "",
                                           {
                                               field<&R::error>("error"),
                                               field<&R::git_status>("gitStatus"),
                                               field<&R::telemetry>("telemetry"),
                                           });
  return info;
}

}  // namespace ravlin::shared_types

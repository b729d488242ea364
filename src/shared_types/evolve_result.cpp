#include "shared_types/evolve_result.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<EvolutionTelemetry>& wire_info(wire::Tag<EvolutionTelemetry>) {
  using T = EvolutionTelemetry;
  static const auto info = wire::record<T>("EvolutionTelemetry", "",
                                           {
                                               field<&T::state>("state"),
                                               field<&T::iterations>("iterations"),
                                               field<&T::build_attempts>("buildAttempts"),
                                               field<&T::total_tokens>("totalTokens"),
                                               field<&T::edits_count>("editsCount"),
                                               field<&T::thinking_count>("thinkingCount"),
                                               field<&T::tool_calls_count>("toolCallsCount"),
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

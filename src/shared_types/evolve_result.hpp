#pragma once
// What an evolution leaves behind: its counters (also carried by the
// "complete" progress event), the result of a finished run and the report of
// a failed one. Written only.

#include <cstdint>
#include <optional>
#include <string>

#include "shared_types/evolve.hpp"
#include "shared_types/git_status.hpp"
#include "shared_types/history.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

// The counters of one run: the state it ended in and what it did. The error
// of a failed run carries them (evolve::evolution::EvolutionRunError); its
// telemetry adds the run's duration.
struct EvolutionCounters {
  EvolutionState state = EvolutionState::Pending;  // the state the run ended in
  std::uint64_t iterations = 0;
  std::uint64_t build_attempts = 0;
  std::uint32_t total_tokens = 0;
  std::uint64_t edits_count = 0;
  std::uint64_t thinking_count = 0;
  std::uint64_t tool_calls_count = 0;

  // The record's state, counters and list lengths.
  static EvolutionCounters of(const Evolution& evolution);
  bool operator==(const EvolutionCounters&) const = default;
};

struct EvolutionTelemetry : EvolutionCounters {
  std::int64_t duration_ms = 0;
  bool operator==(const EvolutionTelemetry&) const = default;
};

// A finished run: generated, conversational or stopped at a limit.
struct EvolutionResult {
  SemanticChangeMap change_map;
  GitStatus git_status;
  EvolveState evolve_state;
  std::optional<std::string> conversational_response;
  EvolutionTelemetry telemetry;
  bool operator==(const EvolutionResult&) const = default;
};

struct EvolutionFailureResult {
  std::string error;
  std::optional<GitStatus> git_status;
  EvolutionTelemetry telemetry;
  bool operator==(const EvolutionFailureResult&) const = default;
};

const wire::RecordInfo<EvolutionTelemetry>& wire_info(wire::Tag<EvolutionTelemetry>);
const wire::RecordInfo<EvolutionResult>& wire_info(wire::Tag<EvolutionResult>);
const wire::RecordInfo<EvolutionFailureResult>& wire_info(wire::Tag<EvolutionFailureResult>);

}  // namespace ravlin::shared_types

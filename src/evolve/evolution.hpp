#pragma once
// The record of one agent run (`shared_types::Evolution`): how it is created
// and how thoughts and tool calls are appended to it, and the error that a
// failed or cancelled run ends with, which carries the progress the run had
// reached so that the lifecycle can still report it.

#include <cstdint>
#include <string>

#include "shared_types/evolve.hpp"
#include "shared_types/evolve_result.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/time.hpp"

namespace ravlin::evolve::evolution {

using shared_types::Evolution;
using shared_types::EvolutionState;

// A record for the request: a new random id, the current Unix time, state
// "pending", empty lists and zero counters.
Evolution new_evolution(std::string request, const utils::Clock& clock = utils::real_clock());

// Appends a thought, stamped with the time since the run's start (the same
// stamp the progress events carry).
void add_thought(Evolution& evolution, const utils::RunStart& run, std::uint64_t iteration, std::string category,
                 std::string content);

// Appends the record of one tool call.
void add_tool_call(Evolution& evolution, const utils::RunStart& run, std::uint64_t iteration, std::string tool,
                   std::string args_summary, std::string result_summary, bool success);

// The counters of a run at the moment it stopped: the telemetry of a
// failure report, without the duration (which the run lifecycle measures).
using EvolutionProgress = shared_types::EvolutionCounters;

// State "failed" and the record's counters and list lengths.
EvolutionProgress failed_progress(const Evolution& evolution);

// The error of a run that stopped after it began iterating.
struct EvolutionRunError {
  std::string message;  // the user-facing text of the failure
  EvolutionProgress progress;
  bool operator==(const EvolutionRunError&) const = default;

  // The program's error value: its message is `message` alone, and the run
  // error travels with it (see `run_error_of`).
  Error into_error() const;
  // "EvolutionRunError { message: ..., progress: EvolutionProgress { ... } }".
  std::string debug_text() const;
};

// The run error carried by an error, or null when the error is another one
// (which counts as no progress).
const EvolutionRunError* run_error_of(const Error& error);

}  // namespace ravlin::evolve::evolution

#pragma once
// The tool calls of one model response, run one at a time in the order
// given: each is reported, a read-only call repeated with identical arguments
// within 11 iterations is answered with a nudge instead of being run again,
// the tool runs, its result is reported by kind and recorded, a question
// waits for the user, and every call that is handled gets one answer in the
// conversation. A failing tool is not fatal: the model is told what went
// wrong.

#include <vector>

#include "ai/messages.hpp"
#include "evolve/agent/run_state.hpp"

namespace ravlin::evolve::agent::tool_pass {

// A read-only call is not run again while fewer iterations than this have
// passed since it last ran with the same arguments.
inline constexpr std::uint64_t kRepeatWindow = 11;

enum class PassOutcome {
  Handled,    // every call handled, or a refused `done` ended the pass
  Complete,   // an accepted `done`: the run finishes
  Cancelled,  // the run was cancelled while a question waited
};

PassOutcome run_tool_calls(RunState& state, const std::vector<ai::messages::ToolCall>& calls);

}  // namespace ravlin::evolve::agent::tool_pass

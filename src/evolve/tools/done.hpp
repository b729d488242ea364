#pragma once
// The done tool: the model says it has finished, with a summary. Whether the
// run may end (edits need a passing build check) is the agent core's call.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::done {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::done

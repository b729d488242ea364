#pragma once
// The think tool: the model records a short thought, which the run shows as
// progress. Only the thought is required; any category is taken as sent.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::think {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::think

#pragma once
// The build_check tool: a dry-run build of the host's system from the
// configuration directory, streamed to the run's output sink when there is
// one and ended by the run's cancel request. A failing build is a result,
// not an error.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::build_check {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::build_check

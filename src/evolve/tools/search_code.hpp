#pragma once
// The search_code tool: a regular expression (and optionally a file glob)
// searched over the repository, answered as "file:line:text" lines.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::search_code {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::search_code

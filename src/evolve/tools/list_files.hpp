#pragma once
// The list_files tool: the repository's files that match a glob pattern,
// one relative path per line, through the cached directory walk and only
// what git shows.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::list_files {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::list_files

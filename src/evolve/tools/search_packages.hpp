#pragma once
// The search_packages tool: Nix packages by name or description, each with
// the way it is best installed on the Mac.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::search_packages {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::search_packages

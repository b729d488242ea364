#pragma once
// The ask_user tool: puts a question (and optionally choices) to the user.
// The tool only reads the call; the agent core shows the question and waits
// for the answer.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::ask_user {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::ask_user

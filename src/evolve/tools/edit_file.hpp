#pragma once
// The edit_file tool, the agent's text editor: one call replaces the one
// occurrence of a search text in a file of the repository, or writes a whole
// file when the search text is empty (creating it and its folders). It is
// the only tool that may write the app's data files ".ravlin/<module>/
// data.json".

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::edit_file {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::edit_file

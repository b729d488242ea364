#pragma once
// The read_file tool: one file of the repository, by default as a
// structural outline (large bodies left out) when that saves anything, on
// request whole or as a verbatim range of lines. Files git ignores are
// refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::read_file {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

// Lines line_start..line_end (1-based, inclusive, the end cut at the last
// line) joined with "\n"; "\r\n" endings lose their "\r".
Result<std::string> slice_lines(std::string_view text, std::uint64_t line_start, std::uint64_t line_end);

// The outline with its header when the outline left a body out, otherwise
// the whole text. Never fails: an outline that fails gives the whole text.
std::string outline_or_full(std::string_view text, std::string_view path);

}  // namespace ravlin::evolve::tools::read_file

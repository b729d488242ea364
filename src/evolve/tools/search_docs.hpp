#pragma once
// The search_docs tool: nix-darwin and home-manager option documentation in
// two steps, a discovery query that ranks doc keys and a read of one doc's
// option table (evolve/search_docs/search.hpp does the search).

#include <cstdint>
#include <optional>
#include <string>

#include "ai/messages.hpp"
#include "docs/docs_system.hpp"
#include "evolve/tools/tool_table.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::tools::search_docs {

ai::messages::Tool definition();

// The call's arguments as the search takes them: "query" and "path" when
// they are strings (a blank path counts as none), "limit" when it is a whole
// number of 0 or more (clamped to 1-20; otherwise 10), "source" as a set
// filter (an unknown word: both sets).
struct Arguments {
  std::string query;
  std::optional<std::string> path;
  std::uint32_t limit = 10;
  std::optional<docs::docs_system::DocsSource> source;
};

// Fails only when neither a query nor a path is given.
Result<Arguments> parse_arguments(const wire::Value& args);

// The tool's answer for the arguments, from the application's index.
std::string run(const platform::AppHandle& app, const Arguments& args);

Result<ToolResult> execute(const ToolContext& ctx);

}  // namespace ravlin::evolve::tools::search_docs

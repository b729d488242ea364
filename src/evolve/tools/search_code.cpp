/*
 * Checks the model's arguments and hands them to the shared code search, whose text becomes the
 * answer unchanged. The search runs over the repository root and gets the environment's git
 * checker along with the pattern; its failure is passed on as the tool's own.
 */
#include "evolve/tools/search_code.hpp"

#include "evolve/search_code/search_code.hpp"

namespace ravlin::evolve::tools::search_code {

ai::messages::Tool definition() {
  return {
      .name = "search_code",
      .description =
          "Search for text patterns in the codebase (in-process rg). This helps locate where functions or "
          "variables are defined or used. Output format: one match per line as file:line:text, where text "
          "is the matching line content.",
      .parameters = {
          {"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Regex pattern to search for"}}},
            {"file_pattern", {{"type", "string"}, {"description", "Optional glob pattern for files to search in"}}}}},
          {"required", wire::Value::array({"pattern"})},
      }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value& args = ctx.args;
  if (!args.is_object() || !args.contains("pattern") || !args["pattern"].is_string()) {
    return fail("search_code: missing pattern");
  }
  // A file pattern that is missing or not a string stays nullopt, so a wrong type widens the
  // search instead of failing the call. Only the pattern itself is mandatory, and an empty string
  // is accepted here.
  std::optional<std::string> file_pattern;
  if (args.contains("file_pattern") && args["file_pattern"].is_string()) {
    file_pattern = args["file_pattern"].get<std::string>();
  }
  std::string text = TRY(evolve::search_code::execute_search_code(
      ctx.env.repository_root, args["pattern"].get_ref<const std::string&>(), file_pattern, ctx.env.checker));
  return ToolResult{ToolResult::Text{std::move(text)}};
}

}  // namespace ravlin::evolve::tools::search_code

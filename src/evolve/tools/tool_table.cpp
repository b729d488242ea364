#include "evolve/tools/tool_table.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "evolve/tools/arg_coercion.hpp"
#include "evolve/tools/ask_user.hpp"
#include "evolve/tools/build_check.hpp"
#include "evolve/tools/done.hpp"
#include "evolve/tools/edit_file.hpp"
#include "evolve/tools/edit_nix_file.hpp"
#include "evolve/tools/ensure_secret.hpp"
#include "evolve/tools/list_files.hpp"
#include "evolve/tools/read_file.hpp"
#include "evolve/tools/search_code.hpp"
#include "evolve/tools/search_docs.hpp"
#include "evolve/tools/search_packages.hpp"
#include "evolve/tools/think.hpp"

namespace ravlin::evolve::tools {

namespace {

Result<ToolResult> run_edit_nix_file(const ToolContext& ctx) {
  auto edit = TRY(edit_nix_file::execute(ctx.env.repository_root, ctx.args, ctx.env.checker, ctx.env.auto_format));
  return ToolResult{ToolResult::SemanticEdit{std::move(edit)}};
}

struct Entry {
  std::string_view name;
  ai::messages::Tool (*definition)();
  Result<ToolResult> (*execute)(const ToolContext&);
  ToolTraits traits;
};

constexpr ToolTraits kReads{.read_only = true};
constexpr ToolTraits kEdits{.edits = true, .resets_repeats = true, .retention = Retention::recent(3)};

// The tools in the order the model is shown them.
constexpr std::array kTools = {
    Entry{"think", think::definition, think::execute, {}},
    Entry{"read_file", read_file::definition, read_file::execute,
          {.read_only = true, .reads_file = true, .retention = Retention::recent(4)}},
    Entry{"edit_file", edit_file::definition, edit_file::execute, kEdits},
    Entry{"edit_nix_file", edit_nix_file::definition, run_edit_nix_file, kEdits},
    Entry{"list_files", list_files::definition, list_files::execute,
          {.read_only = true, .retention = Retention::recent(4)}},
    Entry{"build_check", build_check::definition, build_check::execute,
          {.resets_repeats = true, .retention = Retention::recent(1)}},
    Entry{"search_code", search_code::definition, search_code::execute, kReads},
    Entry{"search_packages", search_packages::definition, search_packages::execute, kReads},
    Entry{"search_docs", search_docs::definition, search_docs::execute, kReads},
    Entry{"ensure_secret", ensure_secret::definition, ensure_secret::execute,
          {.edits = true, .resets_repeats = true, .redact_arguments = ensure_secret::redact_arguments}},
    Entry{"ask_user", ask_user::definition, ask_user::execute, {}},
    Entry{"done", done::definition, done::execute, {}},
};

}  // namespace

Error unknown_tool(std::string_view tool_name) {
  return Error(fmt::format("Unknown tool: {}", tool_name)).with_payload(UnknownTool{std::string(tool_name)});
}

const ToolTraits& tool_traits(std::string_view tool_name) {
  static constexpr ToolTraits kNone{};
  for (const Entry& entry : kTools) {
    if (entry.name == tool_name) return entry.traits;
  }
  return kNone;
}

std::vector<ai::messages::Tool> create_tools(const std::vector<std::string>& excluded) {
  std::vector<ai::messages::Tool> tools;
  for (const Entry& entry : kTools) {
    if (std::find(excluded.begin(), excluded.end(), entry.name) != excluded.end()) continue;
    tools.push_back(entry.definition());
  }
  return tools;
}

Result<ToolResult> execute_tool(const ToolEnvironment& env, std::string_view tool_name, const wire::Value& args) {
  wire::Value coerced = args;
  arg_coercion::coerce_tool_arguments(tool_name, coerced);
  const ToolContext ctx{env, coerced};
  for (const Entry& entry : kTools) {
    if (entry.name == tool_name) return entry.execute(ctx);
  }
  return fail(unknown_tool(tool_name));
}

}  // namespace ravlin::evolve::tools

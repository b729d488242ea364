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
#include "wire/reader.hpp"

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

constexpr std::string_view kPath[] = {"/path"};
constexpr std::string_view kPattern[] = {"/pattern"};
constexpr std::string_view kFilePattern[] = {"/file_pattern"};
// The injection's file, in the object form and in the array form of the
// arguments.
constexpr std::string_view kInjectFile[] = {"/inject/file", "/1/1"};

constexpr ToolTraits kEdits{
    .edits = true, .resets_repeats = true, .retention = Retention::recent(3), .path_arguments = kPath};

// The tools in the order the model is shown them.
constexpr std::array kTools = {
    Entry{"think", think::definition, think::execute, {}},
    Entry{"read_file", read_file::definition, read_file::execute,
          {.read_only = true, .reads_file = true, .retention = Retention::recent(4), .path_arguments = kPath}},
    Entry{"edit_file", edit_file::definition, edit_file::execute, kEdits},
    Entry{"edit_nix_file", edit_nix_file::definition, run_edit_nix_file, kEdits},
    Entry{"list_files", list_files::definition, list_files::execute,
          {.read_only = true, .retention = Retention::recent(4), .path_arguments = kPattern}},
    Entry{"build_check", build_check::definition, build_check::execute,
          {.resets_repeats = true, .retention = Retention::recent(1)}},
    Entry{"search_code", search_code::definition, search_code::execute,
          {.read_only = true, .path_arguments = kFilePattern}},
    Entry{"search_packages", search_packages::definition, search_packages::execute, {.read_only = true}},
    Entry{"search_docs", search_docs::definition, search_docs::execute, {.read_only = true}},
    Entry{"ensure_secret", ensure_secret::definition, ensure_secret::execute,
          {.edits = true,
           .resets_repeats = true,
           .redact_arguments = ensure_secret::redact_arguments,
           .path_arguments = kInjectFile}},
    Entry{"ask_user", ask_user::definition, ask_user::execute, {}},
    Entry{"done", done::definition, done::execute, {}},
};

// The member a JSON pointer names ("/a/1": member "a", then element 1 of
// an array or member "1" of an object); null when there is none.
const wire::Value* at_pointer(const wire::Value& root, std::string_view pointer) {
  const wire::Value* at = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    const std::size_t end = pointer.find('/');
    const std::string_view token = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
    if (at->is_object()) {
      auto it = at->find(std::string(token));
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::size_t index = 0;
      for (const char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (token.empty() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

Result<void> refuse_nul_in_paths(std::string_view tool_name, const ToolTraits& traits, const wire::Value& args) {
  for (const std::string_view pointer : traits.path_arguments) {
    const wire::Value* value = at_pointer(args, pointer);
    if (value == nullptr || !value->is_string()) continue;
    const std::string& path = value->get_ref<const std::string&>();
    if (path.find('\0') == std::string::npos) continue;
    std::string quoted;
    wire::debug_string(quoted, path);
    return fail("{}: the path {} holds a NUL character, which no file name can hold; call the tool again with the "
                "path alone",
                tool_name, quoted);
  }
  return {};
}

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
    if (entry.name != tool_name) continue;
    TRY_VOID(refuse_nul_in_paths(tool_name, entry.traits, coerced));
    return entry.execute(ctx);
  }
  return fail(unknown_tool(tool_name));
}

}  // namespace ravlin::evolve::tools

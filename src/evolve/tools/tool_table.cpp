/*
 * Ties each tool name to its definition builder, its execute function and its traits in one
 * constant table, and answers the public functions from it. An exact-name lookup serves the
 * traits, the labels and the dispatch, while building the definitions walks the table in order. A
 * call goes through argument coercion, the lookup and the check for NULs in its paths before the
 * tool's function gets the settings and the coerced copy. Nothing here changes at run time, so the
 * functions need no order of calls.
 */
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
#include "types/text.hpp"
#include "utils/text.hpp"
#include "wire/reader.hpp"

namespace ravlin::evolve::tools {

namespace {

// Fits edit_nix_file::execute into the table: it takes separate settings instead of a ToolContext
// and returns the bare edit, which is wrapped here as a SemanticEdit.
Result<ToolResult> run_edit_nix_file(const ToolContext& ctx) {
  auto edit = TRY(edit_nix_file::execute(ctx.env.repository_root, ctx.args, ctx.env.checker, ctx.env.auto_format));
  return ToolResult{ToolResult::SemanticEdit{std::move(edit)}};
}

// One row of the table. The callables are plain function pointers, so that the whole table can be
// a compile-time constant.
struct Entry {
  std::string_view name;
  ai::messages::Tool (*definition)();
  Result<ToolResult> (*execute)(const ToolContext&);
  ToolTraits traits;
};

// The traits hold spans over these arrays, not copies, so the arrays must live as long as the
// table does.
constexpr std::string_view kPath[] = {"/path"};
constexpr std::string_view kPattern[] = {"/pattern"};
constexpr std::string_view kFilePattern[] = {"/file_pattern"};
// The injection's file, in the object form and in the array form of the
// arguments.
constexpr std::string_view kInjectFile[] = {"/inject/file", "/1/1"};

using Shown = CallLabel::Shown;

constexpr ToolTraits kEdits{.edits = true,
                            .resets_repeats = true,
                            .retention = Retention::recent(3),
                            .label = "Editing configuration...",
                            .call_label = {"path", "Editing {}...", Shown::FileName},
                            .path_arguments = kPath};

// The tools in the order the model is shown them.
constexpr std::array kTools = {
    Entry{"think", think::definition, think::execute, {}},
    Entry{"read_file",
          read_file::definition,
          read_file::execute,
          {.read_only = true,
           .reads_file = true,
           .retention = Retention::recent(4),
           .label = "Reading file...",
           .call_label = {"path", "Reading {}...", Shown::FileName},
           .path_arguments = kPath}},
    Entry{"edit_file", edit_file::definition, edit_file::execute, kEdits},
    Entry{"edit_nix_file", edit_nix_file::definition, run_edit_nix_file, kEdits},
    Entry{"list_files",
          list_files::definition,
          list_files::execute,
          {.read_only = true,
           .retention = Retention::recent(4),
           .label = "Listing files...",
           .call_label = {"pattern", "Listing files matching {}...", Shown::Quoted, "**/*"},
           .path_arguments = kPattern}},
    Entry{"build_check",
          build_check::definition,
          build_check::execute,
          {.resets_repeats = true, .retention = Retention::recent(1), .label = "Checking the configuration builds..."}},
    Entry{"search_code",
          search_code::definition,
          search_code::execute,
          {.read_only = true,
           .label = "Searching the config...",
           .call_label = {"pattern", "Searching the config for {}..."},
           .path_arguments = kFilePattern}},
    Entry{
        "search_packages",
        search_packages::definition,
        search_packages::execute,
        {.read_only = true, .label = "Searching packages...", .call_label = {"query", "Searching packages for {}..."}}},
    Entry{"search_docs",
          search_docs::definition,
          search_docs::execute,
          {.read_only = true, .label = "Searching docs...", .call_label = {"query", "Searching docs for {}..."}}},
    Entry{"ensure_secret",
          ensure_secret::definition,
          ensure_secret::execute,
          {.edits = true,
           .resets_repeats = true,
           .label = "Setting up a secret...",
           .call_label = {"name", "Setting up secret {}..."},
           .redact_arguments = ensure_secret::redact_arguments,
           .path_arguments = kInjectFile}},
    Entry{"ask_user", ask_user::definition, ask_user::execute, {.label = "Asking a question..."}},
    Entry{"done", done::definition, done::execute, {.label = "Finishing up..."}},
};

// The pointer leads into the constant table and stays valid for the whole run; null means that no
// tool has this name.
const Entry* find_tool(std::string_view tool_name) {
  for (const Entry& entry : kTools) {
    if (entry.name == tool_name) return &entry;
  }
  return nullptr;
}

// The argument that the call label names, as it is shown; none when the
// label names none or the arguments do not give it.
std::optional<std::string> named_argument(const CallLabel& label, const wire::Value& args) {
  if (label.key.empty() || !args.is_object()) return std::nullopt;
  const auto it = args.find(label.key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = utils::trim_unicode(it->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed == label.unless) return std::nullopt;
  if (label.shown == Shown::FileName) return types::shorten_path(trimmed);
  return fmt::format("'{}'", utils::truncate_with_ellipsis(trimmed, 60));
}

Result<void> refuse_nul_in_paths(std::string_view tool_name, const ToolTraits& traits, const wire::Value& args) {
  for (const std::string_view pointer : traits.path_arguments) {
    // A pointer that leads nowhere, or to something other than a string, is skipped, which lets
    // ensure_secret list one pointer for each form of its arguments. The contains test comes first
    // because at() throws on a missing path.
    const wire::Value::json_pointer at{std::string(pointer)};
    if (!args.contains(at) || !args.at(at).is_string()) continue;
    const std::string& path = args.at(at).get_ref<const std::string&>();
    if (path.find('\0') == std::string::npos) continue;
    std::string quoted;
    wire::debug_string(quoted, path);
    return fail(
        "{}: the path {} holds a NUL character, which no file name can hold; call the tool again with the "
        "path alone",
        tool_name, quoted);
  }
  return {};
}

}  // namespace

// The payload lets a caller recognise this error by its type instead of its text.
Error unknown_tool(std::string_view tool_name) {
  return Error(fmt::format("Unknown tool: {}", tool_name)).with_payload(UnknownTool{std::string(tool_name)});
}

// The reference leads into the table or to a static default, so it never dangles.
const ToolTraits& tool_traits(std::string_view tool_name) {
  static constexpr ToolTraits kNone{};
  const Entry* entry = find_tool(tool_name);
  return entry ? entry->traits : kNone;
}

std::optional<std::string> tool_action_label(std::string_view tool_name) {
  const Entry* entry = find_tool(tool_name);
  // Uses find_tool rather than tool_traits, whose defaults also have an empty label: an unknown
  // name would look the same as `think`.
  if (entry == nullptr) return fmt::format("Using {} tool...", tool_name);
  if (entry->traits.label.empty()) return std::nullopt;
  return std::string(entry->traits.label);
}

std::string tool_call_summary(std::string_view tool_name, const wire::Value& args) {
  const CallLabel& label = tool_traits(tool_name).call_label;
  // The format is table data, so fmt cannot check it at compile time; an entry with a key needs a
  // format with one {}. With the pattern " foo ", search_code gives "Searching the config for
  // 'foo'...".
  if (auto named = named_argument(label, args)) return fmt::format(fmt::runtime(label.format), *named);
  return tool_action_label(tool_name).value_or("Thinking...");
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
  // Coercion works in place, so it gets a copy and the caller's arguments stay as they were. The
  // context only refers to this copy, which lives until the tool returns.
  wire::Value coerced = args;
  arg_coercion::coerce_tool_arguments(tool_name, coerced);
  const ToolContext ctx{env, coerced};
  const Entry* entry = find_tool(tool_name);
  if (entry == nullptr) return fail(unknown_tool(tool_name));
  // Checks the coerced arguments, the same ones the tool receives, so that both see one path.
  TRY_VOID(refuse_nul_in_paths(tool_name, entry->traits, coerced));
  return entry->execute(ctx);
}

}  // namespace ravlin::evolve::tools

/*
 * Checks one call of the text editor, applies it through file_ops::apply_file_edits and hands the
 * edit back as the tool's result. The path is judged twice against the ".ravlin" reservation: once
 * as written, before the other arguments are looked at, and once as resolved, just before the edit
 * is applied. Both checks have to come before apply_file_edits, since that call does the writing.
 * A failed check or edit comes back as an error and yields no result.
 */
#include "evolve/tools/edit_file.hpp"

#include "evolve/file_ops/file_ops.hpp"
#include "evolve/tools/rules.hpp"
#include "logging/log.hpp"

namespace ravlin::evolve::tools::edit_file {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ravlin::evolve::tools::edit_file";

// Gives null for a value of the wrong type as well as for an absent one, so execute reports both
// as missing. An empty string still counts as present, which matters because an empty search text
// asks for a whole-file write. The pointer leads into `args` and is good only while they live.
const wire::Value* string_arg(const wire::Value& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &*it : nullptr;
}

// The reservation judges the path as written; a link may lead from an
// ordinary folder into ".ravlin", so the place actually written is judged as
// well (when it can be resolved; otherwise the edit fails on its own).
Result<void> ensure_target_allowed(const fs::path& root, const std::string& path) {
  auto resolved = file_ops::resolve_path_in_dir_allow_create(root, path);
  if (!resolved) return {};
  auto base = file_ops::canonicalize_base_dir(root);
  if (!base) return {};
  // The rule expects a path relative to the repository, so the canonical root is taken off first.
  // With "notes" linked to ".ravlin/app", the path "notes/data.json" is judged as
  // ".ravlin/app/data.json".
  return ensure_ravlin_edit_allowed("edit_file", resolved->lexically_relative(*base).string());
}

}  // namespace

ai::messages::Tool definition() {
  return {.name = "edit_file",
          .description =
              "Edit a file by finding and replacing text. The search string must be unique in the file. For creating a "
              "new file or replacing an entire file, use empty search string. IMPORTANT: Always provide complete, "
              "production-ready code - never use placeholders, TODOs, or abbreviated implementations. NOTE: For .nix, "
              ".yaml, and .yml files, the edit will be rejected if syntax is invalid (e.g., unmatched braces/brackets, "
              "unclosed strings). Ensure edits maintain valid syntax. IMPORTANT: Under .ravlin, only exact "
              ".ravlin/<module>/data.json files may be edited; all other files are reserved.",
          .parameters = {
              {"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Relative path to the file"}}},
                {"search", {{"type", "string"}, {"description", "Exact text to find (empty for new file)"}}},
                {"replace", {{"type", "string"}, {"description", "Text to replace with"}}}}},
              {"required", wire::Value::array({"path", "search", "replace"})},
          }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value* path = string_arg(ctx.args, "path");
  if (path == nullptr) return fail("edit_file: missing path");
  const std::string& path_text = path->get_ref<const std::string&>();
  TRY_VOID(ensure_ravlin_edit_allowed("edit_file", path_text));
  const wire::Value* search = string_arg(ctx.args, "search");
  if (search == nullptr) return fail("edit_file: missing search");
  const wire::Value* replace = string_arg(ctx.args, "replace");
  if (replace == nullptr) return fail("edit_file: missing replace");
  TRY_VOID(ensure_target_allowed(ctx.env.repository_root, path_text));

  logging::info(kLogTarget, "Editing file: {}", path_text);
  shared_types::FileEdit edit{path_text, search->get<std::string>(), replace->get<std::string>()};
  if (auto applied = file_ops::apply_file_edits(ctx.env.repository_root, edit, ctx.env.checker); !applied) {
    // The context gives the lengths of the two texts in bytes, not the texts, so a large
    // replacement does not swell the message.
    return fail(std::move(applied.error())
                    .add_context(fmt::format("edit_file failed for path='{}' (search_len={}, replace_len={})",
                                             edit.path, edit.search.size(), edit.replace.size())));
  }
  return ToolResult{ToolResult::FileEdit{std::move(edit)}};
}

}  // namespace ravlin::evolve::tools::edit_file

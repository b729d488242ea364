/*
 * Guards and starts the secret workflow, and describes it to the model. execute looks only at the
 * injection's target file, which must pass the ".ravlin" reservation both as written and as
 * resolved, and then hands the arguments on unchanged to execute_ensure_secret. The check comes
 * first because the workflow creates keys and files and opens an editor, so a refused call should
 * end before any of that. redact_arguments stands apart from this path and blanks scaffold content
 * in a call's arguments.
 */
#include "evolve/tools/ensure_secret.hpp"

#include "evolve/ensure_secret/workflow.hpp"
#include "evolve/file_ops/file_ops.hpp"
#include "evolve/tools/rules.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::tools::ensure_secret {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kName = "ensure_secret";

// The injection's file when the arguments carry one as a string, in the
// object or the array form.
std::optional<std::string> inject_file(const wire::Value& args) {
  const wire::Value* inject = nullptr;
  // Object arguments are read by name and array arguments by position: "inject" is the second
  // element, and "file" the second within it, matching the order in which definition() lists them.
  // The contains and size tests come first so that each lookup meets an element that exists.
  if (args.is_object() && args.contains("inject")) inject = &args["inject"];
  if (args.is_array() && args.size() > 1) inject = &args[1];
  if (inject == nullptr) return std::nullopt;
  const wire::Value* file = nullptr;
  if (inject->is_object() && inject->contains("file")) file = &(*inject)["file"];
  if (inject->is_array() && inject->size() > 1) file = &(*inject)[1];
  // Nothing to judge is an ordinary outcome, because the injection is optional. A file that is not
  // a string gives the same answer, and execute then goes straight on to the workflow.
  if (file == nullptr || !file->is_string()) return std::nullopt;
  // Surrounding white space is cut so that " .ravlin/app.nix" is judged as ".ravlin/app.nix" and
  // not as a path in some other folder.
  return std::string(utils::trim_unicode(file->get_ref<const std::string&>()));
}

}  // namespace

// Changes the value in place, so a caller that still needs the original content has to keep its
// own copy. The key stays with a marker as its value, which shows that content was sent. Arguments
// without such content are left as they are.
void redact_arguments(wire::Value& arguments) {
  if (!arguments.is_object()) return;
  auto scaffold = arguments.find("scaffold");
  if (scaffold != arguments.end() && scaffold->is_object() && scaffold->contains("content")) {
    (*scaffold)["content"] = "[REDACTED]";
  }
}

ai::messages::Tool definition() {
  using wire::Value;
  // Only the name is required, but an injection, once given, needs its type, file and target
  // together. The scaffold type lists several spellings of each strategy, so a model that writes
  // "envFile" or "env-file" for "env_file" still fits the schema.
  return {
      .name = std::string(kName),
      .description =
          "Create and wire a SOPS-managed secret end-to-end without exposing plaintext to the agent. This tool "
          "ensures an age key exists, generating one only at the standard per-user SOPS path; an explicit "
          "SOPS_AGE_KEY_FILE must be an absolute path to an existing identity and is never created or overwritten. "
          "It maintains SOPS config and creates/initializes an encrypted secret file under secrets/<name>.yaml, "
          "launches a blocking `sops <file>` editor session for user input, then optionally injects secret path "
          "wiring into Nix config. You can optionally provide a `scaffold` to prefill non-sensitive placeholder "
          "structure (for example env-file keys or YAML map keys) before the editor opens. IMPORTANT: Injection "
          "targets under .ravlin are rejected; agents may only edit exact .ravlin/<module>/data.json files via "
          "edit_file.",
      .parameters = {
          {"type", "object"},
          {"additionalProperties", false},
          {"required", Value::array({"name"})},
          {"properties",
           {{"name",
             {{"type", "string"},
              {"description", "Secret name used for both secrets/<name>.yaml and /run/secrets/<name>"}}},
            {"inject",
             {{"type", "object"},
              {"description", "Optional Nix injection mapping with explicit file path and attribute path."},
              {"required", Value::array({"type", "file", "target"})},
              {"additionalProperties", false},
              {"properties",
               {{"type", {{"type", "string"}, {"enum", Value::array({"nix_env", "nix_file", "service_binding"})}}},
                {"file",
                 {{"type", "string"},
                  {"description", "Relative path to the nix file to edit. Example: modules/darwin/services.nix"}}},
                {"target",
                 {{"type", "string"},
                  {"description",
                   "Dot-separated target attribute path in the selected file. Example: "
                   "services.github.tokenFile"}}}}}}},
            {"scaffold",
             {{"type", "object"},
              {"description",
               "Optional skeleton for first-time secret file initialization. If the file already exists, it is left "
               "unchanged."},
              {"additionalProperties", false},
              {"properties",
               {{"type",
                 {{"type", "string"},
                  {"enum", Value::array({"raw", "raw_yaml", "raw-yaml", "envFile", "env_file", "env-file", "yamlMap",
                                         "yaml_map", "yaml-map"})},
                  {"description",
                   "Skeleton strategy. `env_file` renders value: | with KEY= lines. `yaml_map` renders KEY: \"\" "
                   "entries. `raw` creates an empty placeholder."}}},
                {"keys",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Optional key names used by env_file/yaml_map scaffold types"}}}}}}}}},
      }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  if (auto file = inject_file(ctx.args)) {
    TRY_VOID(ensure_ravlin_edit_allowed(kName, *file));
    // A link may lead from an ordinary folder into ".ravlin": the file
    // actually edited is judged as well.
    if (auto resolved = file_ops::resolve_existing_path_in_dir(ctx.env.repository_root, *file)) {
      // The rule judges paths relative to the repository, hence the canonical root is taken off
      // the resolved file. With "modules/link.nix" leading to ".ravlin/app/default.nix", it is the
      // second path that is judged.
      if (auto base = file_ops::canonicalize_base_dir(ctx.env.repository_root)) {
        TRY_VOID(ensure_ravlin_edit_allowed(kName, resolved->lexically_relative(*base).string()));
      }
    }
  }
  // The cancel handle goes into the workflow's environment because the call blocks while the user
  // works in the editor. An error from the workflow is returned as it is, and only a finished run
  // becomes a Secret result.
  auto result = TRY(evolve::ensure_secret::execute_ensure_secret(
      ctx.env.repository_root, ctx.args, ctx.env.auto_format, ctx.env.checker,
      evolve::ensure_secret::WorkflowEnvironment::of_process(ctx.env.cancel)));
  return ToolResult{ToolResult::Secret{std::move(result)}};
}

}  // namespace ravlin::evolve::tools::ensure_secret

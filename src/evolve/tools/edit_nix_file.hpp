#pragma once
// The agent's structural editor for Nix files: one call names one ".nix" file
// of the configuration repository and one action (add to or remove from a
// list, set a scalar, create or update an attribute set), is checked and
// turned into a SemanticFileEdit, and is applied by the structural editor.
//
// Most of it is the conversation with the model: besides the canonical call
// it accepts a shorthand action name with the payload beside it, an action
// sent as JSON text, the attribute path under five other keys and, for list
// edits, a list path inferred from the file. Every refusal names the fault
// and, where it helps, shows a call of the right shape.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/messages.hpp"
#include "shared_types/evolve_event.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::tools::edit_nix_file {

inline constexpr std::string_view kName = "edit_nix_file";

// The tool as the model is shown it: name, description and the JSON Schema
// of its arguments. Built afresh on every call.
ai::messages::Tool definition();
std::string_view description();
wire::Value parameters();

// Runs one call: `args` are the call's arguments (already coerced to the
// schema), `repository_root` the folder every file path is relative to. On
// success the file has been written and the edit that was applied comes back
// (the file path exactly as sent).
Result<shared_types::SemanticFileEdit> execute(const std::filesystem::path& repository_root, const wire::Value& args,
                                               const gitignore::GitignoreChecker* checker, bool auto_format);

// The payload stored under `kind` in the action object, when it is an object.
Result<wire::Value> ensure_action_payload_is_object(const wire::Value& action, std::string_view kind);

// An example call of the kind for the attribute path, with the values
// written as compact JSON (or "[...]" without values).
std::string corrective_action_shape_with_values(std::string_view kind, std::string_view attr_path,
                                                const std::optional<std::vector<std::string>>& values);

// The one list path of the file at `file_path`, when the file has exactly
// one; refused for a file that git ignores.
Result<std::optional<std::string>> infer_attr_path_from_file(const std::filesystem::path& repository_root,
                                                             std::string_view file_path,
                                                             const gitignore::GitignoreChecker* checker);

}  // namespace ravlin::evolve::tools::edit_nix_file

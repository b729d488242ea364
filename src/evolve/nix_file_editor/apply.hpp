#pragma once
// The one entry point through which the program changes a Nix file
// structurally: the agent's edit_nix_file tool, the secret injection and the
// app-made module edits all come through apply_semantic_edit.

#include <filesystem>
#include <string>
#include <string_view>

#include "shared_types/evolve_event.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::nix_file_editor {

// Names the operation in the messages of the file rewriting.
inline constexpr std::string_view kApplyLabel = "apply semantic nix edit";

// The edit step: the action applied to the text of the file at `file_path`
// (named in log lines only). The action's attribute path must be one that can
// be written into Nix source (check_attribute_path), and the result must pass
// the program's verdict on Nix text (nix_syntax::validate_nix_edit: the scan
// unless the text already failed it, then Nix's own rules whatever the text
// held), or the edit is refused.
Result<std::string> apply_action_to_text(std::string_view file_path, std::string_view text,
                                         const shared_types::FileEditAction& action);

// Applies the edit to the existing file `edit.file` under `dir` (confined to
// it, refused when the checker says git ignores it): reads it, runs the edit
// step and writes the result back in place, also when nothing changed. A
// failed edit writes nothing. With `auto_format` the file is then formatted
// with nixfmt; a formatting failure is only a warning.
Result<void> apply_semantic_edit(const std::filesystem::path& dir, const shared_types::SemanticFileEdit& edit,
                                 bool auto_format, const gitignore::GitignoreChecker* checker);

}  // namespace ravlin::evolve::nix_file_editor

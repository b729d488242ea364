#pragma once
// Files of the configuration repository named by paths relative to its root,
// as the model, the front end or the app's own edits give them. Every path is
// confined to the root after symbolic links are resolved; the messages name
// the refused operation, the input, the resolved path and the repository, so
// that the model can correct its call.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::evolve::gitignore {
class GitignoreChecker;
}

namespace ravlin::evolve::file_ops {

// The fixed first word of a refusal of a path outside the repository.
inline constexpr std::string_view kPathOutsideRepo = "E_PATH_OUTSIDE_GIT_REPO";

// The base with links resolved. Fails with "Failed to resolve git repository
// <base>: <error>" or "git repository is not a directory: <canonical>".
Result<std::filesystem::path> canonicalize_base_dir(const std::filesystem::path& base);

// The canonical path of an existing file or folder inside the base.
Result<std::filesystem::path> resolve_existing_path_in_dir(const std::filesystem::path& base, std::string_view input);

// The refusal of a path whose resolved form lies outside the base.
Error path_scope_error(std::string_view input, const std::filesystem::path& base,
                       const std::filesystem::path& resolved, std::string_view operation);

// Fails with "<operation>: '<input>' is ignored by .gitignore in git
// repository; refusing to edit" when git ignores the path.
Result<void> reject_gitignored_edit_path(std::string_view input, std::string_view operation,
                                         const gitignore::GitignoreChecker* checker);

// Reads an existing file of the base, hands its text to `transform` and
// writes what it returns back in place of the old contents (also when it is
// the same), keeping the file's mode; then tells the directory-scan cache. A
// failed transformation writes nothing. Errors carry "Failed to read|edit|
// write <input> for <operation>" on top of their cause.
Result<void> rewrite_existing_file_in_dir(const std::filesystem::path& base, std::string_view input,
                                          std::string_view operation, const gitignore::GitignoreChecker* checker,
                                          const std::function<Result<std::string>(std::string_view)>& transform);

}  // namespace ravlin::evolve::file_ops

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

#include "shared_types/evolve.hpp"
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

// The absolute path for a file that may not exist yet: the nearest existing
// ancestor (a link counts as existing even when it leads nowhere) with links
// resolved, joined with the components below it that do not exist yet.
// Fails when that ancestor lies outside the base, cannot be resolved
// ("Failed to resolve ancestor for <input>: <error>") or does not exist.
Result<std::filesystem::path> resolve_path_in_dir_allow_create(const std::filesystem::path& base,
                                                               std::string_view input);

// Succeeds when an existing absolute path lies inside the base once links
// are resolved ("Failed to resolve path <path>: <error>" when it cannot be).
Result<void> ensure_path_under_base(const std::filesystem::path& base, const std::filesystem::path& path);

// The whole text of a resolved file; fails with "Failed to read <input>:
// <the system's error text>" or "Failed to read <input>: stream did not
// contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& resolved, std::string_view input);

// The refusal of a path whose resolved form lies outside the base.
Error path_scope_error(std::string_view input, const std::filesystem::path& base, const std::filesystem::path& resolved,
                       std::string_view operation);

// The refusal of a path that reaches into the repository's own ".git"
// folder (any component naming it, in any of the forms a Mac or Windows file
// system takes for it): "<operation>: '<input>' is inside the repository's
// own .git folder, which is off limits".
Error git_folder_refusal(std::string_view operation, std::string_view input);

// Fails with "<operation>: '<input>' lies inside the nested repository
// `<folder>`, ..." when the resolved path (absolute, links resolved) lies in
// a folder below the base that holds a ".git" of its own (a submodule or any
// other nested repository): the backup of the base's repository does not
// hold such files, so a failed run could not give them back.
Result<void> reject_nested_repository_path(const std::filesystem::path& base, const std::filesystem::path& resolved,
                                           std::string_view input, std::string_view operation);

// Fails with the refusal above for a path into ".git", and with
// "<operation>: '<input>' is ignored by .gitignore in git repository;
// refusing to edit" when git ignores the path.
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

// One edit of the agent's text editor: with a search text, its one
// occurrence in the existing file is replaced ("Search string not found in
// <path>: <its first 50 characters, quoted>" / "Search string found N times
// in <path> (must be unique)"); with an empty search text the whole file is
// written, created with its missing folders when needed. The new text passes
// the syntax check before anything is written; paths git ignores and
// anything inside ".git" are refused. Writes are atomic and keep the file's
// mode; the directory-scan cache is told afterwards.
Result<void> apply_file_edits(const std::filesystem::path& base, const shared_types::FileEdit& edit,
                              const gitignore::GitignoreChecker* checker);

}  // namespace ravlin::evolve::file_ops

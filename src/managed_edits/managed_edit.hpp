#pragma once
// The bookkeeping of an app-made edit: the application itself writes into
// the configuration (adopted Homebrew items, macOS defaults, launchd
// services) and the change gets the history of an agent run without the
// agent. Every adoption runs
//   prepare_managed_edit -> the edit -> a fresh status read -> finalize_managed_edit
// and nothing is built, committed or activated. And the module-import
// injector that adds a new module file to the flake's `modules` list.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "git/exec.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/git_status.hpp"
#include "utils/error.hpp"

namespace ravlin::managed_edits::managed_edit {

// The bracket of one app-made edit, from prepare to finalize.
struct ManagedEditContext {
  shared_types::EvolveSession session;  // as prepare stored it
  std::string config_dir;
  std::int64_t evolution_id = 0;
  // The index file before the edit, to give back after a failed one; none
  // when it could not be read.
  std::optional<git::exec::IndexFile> index;
  // The backup snapshot taken before the edit; none without a HEAD commit.
  std::optional<git::exec::Backup> backup;
};

// Before any file is touched: the configuration directory made to exist
// ("Failed to get config directory"), its status read ("Failed to get
// pre-edit working tree status"), the HEAD commit recorded ("Failed to store
// HEAD commit"), the evolution row of the session reused or created with the
// current branch ("main" without one) as origin ("Failed to upsert
// evolution"), a snapshot committed on the backup branch of that evolution and
// the session's change set ("Failed to create backup branch"; none without a
// HEAD commit), and a new session stored with the pre-edit changes: the
// evolution, the new backup branch, the old rollback branch (else the new
// one), the old rollback store path and change set (else those of the last
// app-made build). Nothing done is undone when a later step fails.
Result<ManagedEditContext> prepare_managed_edit(const platform::AppHandle& app);

// After the edit, with the status the caller read then: the session stored
// with the post-edit changes ("Failed to update evolve state for post-edit
// status"), the changes since HEAD summarised (a change set goes into the
// session; no set or a failed summary is only logged with the label), the
// change map of the current state published, and the status published into
// the Git state ("Failed to get git status"). Answers `ok` and the count.
Result<shared_types::ConfigEditApplyResult> finalize_managed_edit(const platform::AppHandle& app,
                                                                  const ManagedEditContext& context,
                                                                  const shared_types::GitStatus& post_edit_status,
                                                                  std::string_view label, std::uint64_t count,
                                                                  std::stop_token stop = {});

// When the edit between prepare and finalize fails with `error`: the working
// tree is put back as the backup snapshot holds it and the index as it was
// before the edit, so that the failed adoption leaves the configuration as it
// was, and the error to answer is given back. When the tree or the index
// could not be put back, its top-level message gets the sentence that says
// so, with the cause, and names the backup branch that holds the files as
// they were (git::exec::not_restored_text). Without a backup (a repository
// without commits) nothing can be put back and the error stays as it is.
Error restore_after_failed_edit(const ManagedEditContext& context, std::string_view label, Error error);

// The byte offsets of the "[" and the matching "]" of the list assigned by
// the first `modules =` of the text. Errors: "Could not find 'modules'
// assignment", "modules value is not a list literal — cannot inject import
// automatically", "Unmatched modules list — no closing ']' found" (brackets
// in strings and comments count too).
Result<std::pair<std::size_t, std::size_t>> find_modules_list_bounds(std::string_view text);

// The text with `entry` (a Nix path as it stands in the list, such as
// "./.ravlin") added as the last item of the modules list, on a line of its
// own indented like the first item that begins with "./", "../", "inputs."
// or "configuration" (ten spaces without one). A text that holds the entry
// anywhere already is returned unchanged. Errors: find_modules_list_bounds's.
Result<std::string> inject_module_import(std::string_view text, std::string_view entry);

// inject_module_import on a file, written back in place (also when nothing
// changed). Errors: "Failed to read target module file", "Failed to inject
// module import: {}", "Failed to write updated module file".
Result<void> inject_module_import_into_file(const std::filesystem::path& file, std::string_view entry);

// Imports "modules/darwin/<file_name>" into the modules list of "flake.nix"
// (as "./modules/darwin/...") or else of "flake-modules/darwin.nix" (as
// "../modules/darwin/..."); answers the file that holds the list. `caller`
// names the caller in the debug line. Errors: "Failed to read flake.nix",
// "Could not find modules list in flake.nix or flake-modules/darwin.nix",
// inject_module_import_into_file's.
Result<std::filesystem::path> inject_darwin_module_import(const std::filesystem::path& config_dir,
                                                          std::string_view file_name, std::string_view caller);

}  // namespace ravlin::managed_edits::managed_edit

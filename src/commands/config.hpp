#pragma once
// Where a new or imported configuration directory may go, and the
// bookkeeping around it: preparing and cleaning up the directory an import
// or a template fills, finding the flake in an imported tree, making a
// directory the configuration directory, and keeping the pending import and
// the onboarding's provisional directory consistent.
//
// No shell command runs these bodies; the configuration procedures do, in
// their own orders. Error texts are returned to the caller, which reports
// them; clean-ups and bookkeeping only log their failures (warnings).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"

namespace ravlin::commands::config {

inline constexpr std::string_view kLogTarget = "ravlin::commands::config";

// How deep the flake search of an imported tree goes.
inline constexpr std::size_t kFlakeSearchDepth = 6;

inline constexpr std::string_view kHomeRequired = "Failed to resolve home directory";
inline constexpr std::string_view kOutsideHome =
    "New configuration directories must live inside your home directory (or at /etc/nix-darwin)";
inline constexpr std::string_view kHomeItself =
    "Choose a directory inside your home directory, not the home directory itself";
inline constexpr std::string_view kDotSegments = "Directory paths must not contain '.' or '..' segments";

// The directory an import or a template fills. `remove_root`: a clean-up
// removes the directory itself (it was made for the import) instead of only
// emptying it.
struct ImportTarget {
  std::filesystem::path path;
  bool remove_root = false;
  bool operator==(const ImportTarget&) const = default;
};

// The canonical configuration directory of this application ("/etc/nix-darwin").
std::filesystem::path canonical_dir(const platform::AppHandle& app);

// Whether `path` is the canonical configuration directory (both resolved).
bool is_canonical(const platform::AppHandle& app, const std::filesystem::path& path);

// The directory a request names: none or blank is the canonical directory; a
// text with "/" or a leading "~" is a path (normalised; a failure captured
// under "resolve_import_target"); anything else is a folder of the home
// directory.
Result<std::filesystem::path> resolve_import_target(const platform::AppHandle& app,
                                                    std::optional<std::string_view> requested);

// Whether a new configuration directory may live at `path`: the canonical
// directory, or a directory strictly inside the home directory reached
// through plain names only. Links are resolved for the containment test too,
// so a link inside the home directory cannot lead a new directory outside it.
Result<void> validate_new_dir_location(const platform::AppHandle& app, const std::filesystem::path& path);

// Resolves and checks the request, then makes sure the directory is usable:
// an existing one must be empty (a lone ".DS_Store" is removed), a missing
// one is created (recorded as created, and then removed again by a
// clean-up).
Result<ImportTarget> prepare_import_target(const platform::AppHandle& app, std::optional<std::string_view> requested);

// True when the directory holds nothing, or nothing but ".git" (".DS_Store"
// and unreadable entries ignored).
Result<bool> is_dir_empty_or_only_git(const std::filesystem::path& path);

// Empties the target without following links (a link is removed, never what
// it points at), then removes the directory itself when `remove_root` is set.
// A target that is itself a link is left alone. Failures are only logged.
void cleanup_import_target(const ImportTarget& target);

// The clean-up of a target that this very call prepared (and filled), after
// a failure: the target is cleaned up and no longer counts as created.
void discard_target(const platform::AppHandle& app, const ImportTarget& target);

// The clean-up of a folder that the bookkeeping recorded earlier (the
// provisional tree, a pending import): it runs only when the folder is one
// this application created (created_dirs::deletable), which it then no
// longer counts as created; anything else is left as it is, with a warning.
void clean_up_created(const platform::AppHandle& app, const std::filesystem::path& dir);

// The clean-up of the pending import's tree `dir` when it is discarded: a
// folder this application created goes as clean_up_created takes it; a
// folder that was there before stays, and only the entries the import put
// there (created_dirs::record_pending_fill) are removed; any other folder is
// left as it is. Each leaves a warning that names the folder left in place.
void clean_up_pending_import(const platform::AppHandle& app, const std::filesystem::path& dir);

// The subdirectory of an imported tree that holds the flake. The
// subdirectory must be a relative path of plain names that stays inside the
// tree once links are resolved.
Result<std::filesystem::path> resolve_subdir_config_dir(const std::filesystem::path& root, std::string_view subdir);

// Makes `dir` the configuration directory: the provisional tree it replaces
// is dealt with, the directory stored, and the application switched to it.
Result<shared_types::SetDirResult> finalize_imported_dir(const platform::AppHandle& app,
                                                         const std::filesystem::path& dir);

// Finds the flake of an imported tree and finishes the import, or records
// the tree as the pending import when the user must choose among several.
Result<shared_types::ImportConfigResult> finalize_discovered_import(const platform::AppHandle& app,
                                                                    const ImportTarget& target);

// Before an import fills `target`: when it is the onboarding's provisional
// directory that holds the current configuration (and no build happened
// yet), that provisional tree is cleared.
void release_provisional_target(const platform::AppHandle& app, const std::filesystem::path& target);

// Before the configuration directory becomes `new_dir` (and only before the
// first build): the provisional tree being left is wiped, and the
// onboarding's Mac-scan and provisional facts are forgotten.
void cascade_config_dir_replacement(const platform::AppHandle& app, const std::filesystem::path& new_dir);

// Removes the tree of an abandoned pending import (never one that holds the
// active configuration; clean_up_pending_import) and forgets the record.
void discard_pending_import(const platform::AppHandle& app);

// Forgets the pending import record (and what the import put into a folder
// that was there before).
void clear_pending_import(const platform::AppHandle& app);

// Scaffolds the template found in a cloned template repository into
// `target`. Answers whether the template used the host-name placeholder.
Result<bool> scaffold_template_from_clone(const std::filesystem::path& clone_root,
                                          std::optional<std::string_view> subdir, std::string_view host,
                                          const std::filesystem::path& target);

}  // namespace ravlin::commands::config

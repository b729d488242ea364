#pragma once
// The adoption of macOS defaults into one app-written module,
// "modules/darwin/system-defaults.nix": created with a fixed header (and
// nix-darwin's `system.primaryUser` when the configuration lacks one),
// imported into the flake's modules list, and given each chosen default as
// an attribute of its option set through the structural Nix editor.

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/system_defaults.hpp"
#include "utils/error.hpp"

namespace ravlin::managed_edits::system_defaults {

inline constexpr std::string_view kModuleFolder = "modules/darwin";
inline constexpr std::string_view kModuleFile = "system-defaults.nix";

// Makes sure the module exists (created with its header, and the primary
// user lines when `set_primary_user`), that an existing module names a
// primary user when one must be set (one "set" edit, unless the text
// mentions "system.primaryUser" anywhere), and that the flake imports it.
// The user is USER of this process, "unknown" without one. Errors: "failed
// to create directory '{}'", "failed to write '{}'", "failed to read '{}'",
// the editor's and the import's.
Result<std::filesystem::path> ensure_system_defaults_module(const std::filesystem::path& config_dir,
                                                            bool set_primary_user, bool auto_format);

// Groups the defaults by option set (the key up to its last dot outside
// double quotes; a key without one is skipped with a warning), a later
// default of the same option replacing an earlier one, and writes one
// "setAttrs" edit per option set in byte order. Values are converted by the
// defaults catalogue; an option outside the catalogue is refused ("'{}' is
// not a catalogued macOS default") before anything is written. The first
// failing edit ends the call (earlier ones stay written).
Result<void> apply_system_defaults_to_module(const std::filesystem::path& config_dir,
                                             const std::vector<shared_types::SystemDefault>& defaults,
                                             bool auto_format);

// The adoption for the host the command layer resolved: every option checked
// against the catalogue first (nothing is touched for a refused one), then
// prepare, the module ensured ("Failed to ensure system-defaults.nix exists
// and is imported") and written ("Failed to apply system defaults to
// module"), after either failure the configuration put back from the backup
// snapshot, the status read ("Failed to get working tree status for evolve
// state"), finalize with the number of defaults given.
Result<shared_types::ConfigEditApplyResult> apply_system_defaults(
    const platform::AppHandle& app, std::string_view host, const std::vector<shared_types::SystemDefault>& defaults,
    std::stop_token stop = {});

}  // namespace ravlin::managed_edits::system_defaults

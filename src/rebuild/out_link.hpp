#pragma once
// The links `nix build` leaves to the system it built (its garbage-collector
// root): kept in the user's support folder rather than the configuration
// directory, read back only when they point into the Nix store, and removed
// once the generation is activated.

#include <filesystem>
#include <string>
#include <string_view>

#include "os/paths.hpp"
#include "platform/folders.hpp"
#include "utils/error.hpp"

namespace ravlin::rebuild::out_link {

inline constexpr std::string_view kApplyResult = "apply-result";  // the desktop application's apply
inline constexpr std::string_view kSyncResult = "sync-result";    // the background sync agent's build

// Creates the out-link folder ("ravlin" in the user's Application Support
// folder, "./ravlin" without one) and answers folder/name; an existing link
// of that name is left for Nix to replace. Error: "failed to create out-link
// directory <folder>" with the system's reason.
Result<std::filesystem::path> prepare_out_link(std::string_view name, const Result<platform::UserFolders>& folders);

// The link's target as it stands (not followed further, not checked for
// existence), when it lies inside the store. Errors: "failed to read build
// out-link <path>" (missing, or no link) with the system's reason; "build
// out-link <path> points outside /nix/store: <target>". `store` is the Nix
// store except in tests.
Result<std::string> resolve_out_link(const std::filesystem::path& out_link,
                                     const std::filesystem::path& store = os::paths::kNixStore);

// Removes the out-link when it is a symbolic link; anything else of that
// name stays. Never fails.
void cleanup_out_link(const std::filesystem::path& out_link);

// Removes the "result" link older versions left in the configuration
// directory, only when it points into the store. Never fails.
void remove_legacy_result_link(const std::filesystem::path& config_dir,
                               const std::filesystem::path& store = os::paths::kNixStore);

}  // namespace ravlin::rebuild::out_link

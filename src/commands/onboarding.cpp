/*
 * Decides whether a provisional directory may be deleted and returns its path, deleting nothing
 * itself. A check that does not hold answers nothing, so the tree is kept in doubt.
 */
#include "commands/onboarding.hpp"

#include <system_error>

#include "commands/paths.hpp"

namespace ravlin::commands::onboarding {

std::optional<std::filesystem::path> provisional_root_to_wipe(const std::optional<std::string>& provisional_dir,
                                                              const std::optional<std::filesystem::path>& config_dir,
                                                              bool build_recorded) {
  if (build_recorded || !provisional_dir || !config_dir) return std::nullopt;
  const std::filesystem::path root(*provisional_dir);
  std::error_code ec;
  // With an error_code this answers false for a missing or unreadable path instead of throwing.
  if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
  // Equality counts as inside: for root /a/prov, a configuration at /a/prov or /a/prov/nix passes,
  // while /a/other does not.
  if (!paths::lies_inside(*config_dir, root)) return std::nullopt;
  return root;
}

}  // namespace ravlin::commands::onboarding

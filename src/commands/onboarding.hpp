#pragma once
// Onboarding bookkeeping shared by the configuration bodies and the
// onboarding reset.

#include <filesystem>
#include <optional>
#include <string>

namespace ravlin::commands::onboarding {

// The provisional tree that may be wiped: the provisional directory (as
// stored) when no build has been recorded, it is an existing directory and
// the configuration directory lies inside it (links resolved); else nothing.
std::optional<std::filesystem::path> provisional_root_to_wipe(const std::optional<std::string>& provisional_dir,
                                                              const std::optional<std::filesystem::path>& config_dir,
                                                              bool build_recorded);

}  // namespace ravlin::commands::onboarding

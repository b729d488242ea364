#pragma once
// Where repository-scoped settings live: "settings.json" in the ".ravlin"
// folder of the configuration directory, with a README that explains the
// folder to whoever finds it in the repository.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::storage::configurable_scope {

// Web address of the program's public source repository, named in the README.
inline constexpr std::string_view kSourceRepositoryUrl = "https://ravlin.example/source";

// The README written beside the settings file (fifteen lines).
std::string readme_text();

// The directory joined with ".ravlin" and "settings.json", as text (bytes
// that are not UTF-8 replaced).
std::string repo_store_path_for_config_dir(const std::filesystem::path& config_dir);

// Creates the folder of the settings file with its missing parents (the
// error is the bare system error) and writes the README into it when there
// is none; a failure to write the README is ignored, an existing README is
// never rewritten.
Result<void> ensure_repo_store_dir_for_path(const std::filesystem::path& settings_path);

}  // namespace ravlin::storage::configurable_scope

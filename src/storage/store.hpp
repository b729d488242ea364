#pragma once
// The questions nearly every command asks first: which directory holds the
// user's configuration, where the root of its git repository is, and whether
// both exist; plus the loose values of the key-value file (accounts, prompt
// history, cached model lists).

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::storage::store {

// The default configuration directory.
inline constexpr std::string_view kDefaultConfigDir = "/etc/nix-darwin";

// The configured configuration directory: `configDir` of the global
// preferences when they are managed and it is set, otherwise the "configDir"
// of earlier releases in the key-value file.
Result<std::optional<std::string>> get_config_dir_if_set(const platform::AppHandle& app);

// The configured directory, or "/etc/nix-darwin".
Result<std::string> get_config_dir(const platform::AppHandle& app);

}  // namespace ravlin::storage::store

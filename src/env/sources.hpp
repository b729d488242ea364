#pragma once
// The three sources that environment settings are resolved from, before the
// built-in defaults: the process environment, the values compiled into the
// build, and the embedded build profile.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravlin::env::sources {

// The variable's value from the process environment, trimmed; nothing when it
// is unset, not valid UTF-8 or blank.
std::optional<std::string> trimmed_env(std::string_view name);

// The build's compiled-in value for the key, trimmed; nothing when the build
// fixes none for it or the value is blank.
std::optional<std::string> build_embed(std::string_view key);

// The embedded build profile parsed as JSON; nothing when it does not parse
// (a build without a profile embeds empty text).
std::optional<nlohmann::json> build_profile();

}  // namespace ravlin::env::sources

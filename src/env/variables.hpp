#pragma once
// The process environment variables the program reads besides its settings
// record (env/config.hpp): PATH, HOME, USER, the agent socket, switches such
// as NO_COLOR. Above the bottom layers every read of the process environment
// goes through env, so what the program takes from its environment is found
// from here; the bottom layers read it with os::environment_variable.

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::env {

// The variable's value exactly as it is set now (perhaps empty, perhaps not
// UTF-8); nothing when it is unset.
std::optional<std::string> variable(std::string_view name);

}  // namespace ravlin::env

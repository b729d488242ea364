#pragma once
// PLATFORM LAYER, bottom: the one reader of this process's environment.
// Modules above the bottom layers read it through env (env/variables.hpp);
// scripts/module-graph says which modules may include this header.

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::os {

// The variable's value exactly as it is set (perhaps empty, perhaps not
// UTF-8); nothing when it is unset.
std::optional<std::string> environment_variable(std::string_view name);

// The process's environment block ("NAME=value" entries, null-terminated),
// as a child started without an environment of its own receives it. (A
// library on macOS cannot name `environ` directly.)
char** environment_block();

}  // namespace ravlin::os

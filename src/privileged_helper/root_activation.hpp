#pragma once
// Root-activation mode: the administrator prompt re-runs the application
// with "__ravlin-root-activate" as its first argument.

#include <span>
#include <string>

namespace ravlin::privileged_helper::root_activation {

// Runs the mode with the complete argument list (program name first) and
// gives the process exit status.
int run(std::span<const std::string> args);

}  // namespace ravlin::privileged_helper::root_activation

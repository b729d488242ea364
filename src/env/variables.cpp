/*
 * Passes the os layer's answer on without trimming it.
 */
#include "env/variables.hpp"

#include "os/environment.hpp"

namespace ravlin::env {

std::optional<std::string> variable(std::string_view name) { return os::environment_variable(name); }

}  // namespace ravlin::env

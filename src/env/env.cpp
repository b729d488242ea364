#include "env/env.hpp"

#include "e2e_runtime/e2e_runtime.hpp"

namespace ravlin::env {

std::optional<std::string> logfile() { return e2e_runtime::value("RAVLIN_LOGFILE"); }

}  // namespace ravlin::env

#pragma once
// Environment settings accessors.

#include <optional>
#include <string>

namespace ravlin::env {

// The log-file path (RAVLIN_LOGFILE), trimmed; nothing when unset or blank.
std::optional<std::string> logfile();

}  // namespace ravlin::env

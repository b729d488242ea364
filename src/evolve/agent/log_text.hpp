#pragma once
// User and model text as the agent's log lines show it: secrets the scanner
// knows are redacted, since the log file is kept and may be sent with
// feedback. Events and the run record keep the text as it was.

#include <string>
#include <string_view>

#include "secrets/secret_scanner.hpp"

namespace ravlin::evolve::agent {

inline std::string log_text(std::string_view text) {
  return secrets::secret_scanner::builtin_scanner()->redact_string(text).first;
}

}  // namespace ravlin::evolve::agent

// PLATFORM LAYER: see environment.hpp.
#include "os/environment.hpp"

#include <cstdlib>

#if defined(__APPLE__)
#include <crt_externs.h>
#else
// POSIX leaves this declaration to the program.
extern char** environ;
#endif

namespace ravlin::os {

std::optional<std::string> environment_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may overwrite getenv's storage.
  return std::string(raw);
}

char** environment_block() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

}  // namespace ravlin::os

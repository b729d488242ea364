#pragma once
// PLATFORM LAYER: stands in for the desktop shell's generated application
// context (the configuration record the shell's build step produces).

#include <string>

namespace ravlin::platform {

struct AppContext {
  std::string identifier = "com.halvenbrix.ravlin";
  std::string product_name = "ravlin";
  std::string version = "0.33.1";
};

// Builds the context. It is cheap here; the entry still builds it on its own
// large-stack thread as the shell requires.
AppContext generate_context();

}  // namespace ravlin::platform

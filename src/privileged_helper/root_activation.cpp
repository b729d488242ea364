#include "privileged_helper/root_activation.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ravlin::privileged_helper::root_activation {

int run(std::span<const std::string> args) {
  // Activation is not part of this build yet. Say so, with the arguments
  // received, and fail.
  nlohmann::json received = nlohmann::json::array();
  for (const auto& a : args) received.push_back(a);
  const std::string line = "root activation is not available in this build; arguments: " +
                           received.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

}  // namespace ravlin::privileged_helper::root_activation

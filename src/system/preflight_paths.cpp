/*
 * Copies out the managed PreflightPaths when there is one, otherwise default-constructs it.
 */
#include "system/preflight_paths.hpp"

namespace ravlin::system {

PreflightPaths preflight_paths(const platform::AppHandle& app) {
  if (auto given = app.try_state<PreflightPaths>()) return *given;
  return {};
}

}  // namespace ravlin::system

// PLATFORM LAYER: the bundled resources folder (see resources.hpp).
#include "platform/resources.hpp"

#include "platform/executable.hpp"

namespace ravlin::platform {

// Picks the resource folder: a path managed by the handle wins as it stands, otherwise one is
// derived from the running executable; neither is checked for existence.
Result<std::filesystem::path> resource_dir_beside_executable() {
  auto exe = current_executable();
  if (!exe) return fail(rephrased(exe.error(), "Failed to get resource directory: {}", exe.error().message()));
  // For example, /x/Contents/MacOS/app gives /x/Contents/Resources.
  return exe->parent_path().parent_path() / "Resources";
}

Result<std::filesystem::path> resource_dir(const AppHandle& app) {
  if (auto given = app.try_state<ResourceDirectory>()) return given->path;
  return resource_dir_beside_executable();
}

}  // namespace ravlin::platform

/*
 * Gives the path found by the os layer as a filesystem path.
 */
#include "platform/executable.hpp"

#include "os/processes.hpp"

namespace ravlin::platform {

Result<std::filesystem::path> current_executable() { return std::filesystem::path(TRY(os::executable_path())); }

}  // namespace ravlin::platform

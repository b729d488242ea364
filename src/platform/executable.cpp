#include "platform/executable.hpp"

#include <cerrno>

#include "os/sys.hpp"

namespace ravlin::platform {

Result<std::filesystem::path> current_executable() {
  std::string path = os::executable_path();
  if (path.empty()) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  return std::filesystem::path(std::move(path));
}

}  // namespace ravlin::platform

#include "platform/executable.hpp"

#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace ravlin::platform {

Result<std::filesystem::path> current_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("executable path does not fit its buffer");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(buf.data(), ec);
  if (ec) return fail(os_error_text(ec.value()));
  return canonical;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec.value()));
  return path;
#endif
}

}  // namespace ravlin::platform

#include "ai/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/files.hpp"

namespace ravlin::ai::log_files {

namespace fs = std::filesystem;

Result<platform::UserFolders> LogContext::user_folders() const {
  if (folders) return *folders;
  return platform::UserFolders::from_environment();
}

fs::path ravlin_support_dir(const LogContext& context) { return platform::ravlin_support_dir(context.user_folders()); }

Result<void> create_log_dir(const fs::path& dir) { return utils::create_private_dirs(dir); }

Result<void> append_line(const fs::path& file, std::string_view line, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return fail(Error(os_error_text(errno)));
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(Error(os_error_text(err)));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error(os_error_text(errno)));
  return {};
}

}  // namespace ravlin::ai::log_files

#include "platform/peer.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ravlin::platform {

namespace {

Result<ucred> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error_text(errno));
  if (len != sizeof cred) return fail("peer credentials are incomplete");
  return cred;
}

}  // namespace

Result<uid_t> peer_uid(int socket_fd) { return TRY(peer_credentials(socket_fd)).uid; }

Result<pid_t> peer_pid(int socket_fd) {
  const pid_t pid = TRY(peer_credentials(socket_fd)).pid;
  // A peer in another PID namespace shows as 0: it cannot be looked up.
  if (pid <= 0) return fail("peer process id is unknown");
  return pid;
}

Result<ProcessImage> process_image(pid_t pid) {
  const std::filesystem::path link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  ProcessImage image;
  image.path = std::filesystem::read_symlink(link, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // stat() through the /proc link reaches the very file the process runs,
  // even if the path has since been replaced or removed.
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return fail(os_error_text(errno));
  image.device = st.st_dev;
  image.inode = st.st_ino;
  image.owner = st.st_uid;
  image.mode = st.st_mode;
  return image;
}

Result<std::string> console_user() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return fail(os_error_text(errno));
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (const int rc = ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found); rc != 0)
    return fail(os_error_text(rc));
  if (found == nullptr || found->pw_name == nullptr) return fail("no account owns /dev/console");
  return std::string(found->pw_name);
}

}  // namespace ravlin::platform

#include "platform/peer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "utils/files.hpp"

namespace ravlin::platform {

namespace {

std::string proc_file(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// Reads a file of /proc piece by piece, handing each piece to `piece`.
template <typename F>
Result<void> read_proc_file(const std::string& path, F&& piece) {
  utils::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    piece(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// The variables through which the dynamic loader, or the C library on its
// behalf (GCONV_PATH names the character-set converters iconv loads), takes
// code from elsewhere.
bool injects_code(std::string_view name) {
  return name == "LD_PRELOAD" || name == "LD_AUDIT" || name == "LD_LIBRARY_PATH" || name == "GCONV_PATH" ||
         name.starts_with("DYLD_");
}

// The daemon's greeting: no reply starts with it.
constexpr char kTurnGreeting = '\x06';

// Runs a reentrant user-database lookup with a buffer that grows until the
// entry fits; `take` reads what it needs from the entry while the buffer
// lives. Nothing when there is no such entry.
template <typename Entry, typename Lookup, typename Take>
auto lookup_entry(Lookup&& lookup, Take&& take) -> Result<std::optional<decltype(take(std::declval<const Entry&>()))>> {
  using Value = decltype(take(std::declval<const Entry&>()));
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  Entry entry{};
  Entry* found = nullptr;
  int rc;
  while ((rc = lookup(&entry, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return fail(os_error_text(rc));
  if (found == nullptr) return std::optional<Value>{};
  return std::optional<Value>{take(entry)};
}

struct Account {
  std::string name;
  gid_t group = 0;
};

Result<std::optional<Account>> account_of(uid_t uid) {
  return lookup_entry<passwd>(
      [&](passwd* entry, char* buf, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buf, size, found);
      },
      [](const passwd& entry) { return Account{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_gid}; });
}

}  // namespace

Result<ProcessCredentials> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error_text(errno));
  if (len != sizeof cred) return fail("peer credentials are incomplete");
  return ProcessCredentials{cred.pid, cred.uid, cred.gid};
}

Result<void> attach_sender_credentials(int socket_fd) {
  const int on = 1;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return fail(os_error_text(errno));
  return {};
}

Result<Received> receive_with_sender(int socket_fd, std::span<char> buffer) {
  for (;;) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Descriptors a peer passes along do not fit the control buffer: the
    // kernel closes them instead of handing them over.
    const ssize_t n = ::recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    Received received{static_cast<std::size_t>(n), std::nullopt};
    if ((message.msg_flags & MSG_CTRUNC) != 0) return received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len != CMSG_LEN(sizeof(ucred)))
        continue;
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      // Bytes written before the setting took effect come without a writer.
      if (cred.pid > 0) received.sender = ProcessCredentials{cred.pid, cred.uid, cred.gid};
    }
    return received;
  }
}

Result<bool> give_turn(int socket_fd) {
  int waiting = 0;
  if (::ioctl(socket_fd, FIONREAD, &waiting) != 0) return fail(os_error_text(errno));
  if (waiting != 0) return false;
  TRY_VOID(utils::send_all(socket_fd, std::string_view(&kTurnGreeting, 1)));
  return true;
}

Result<bool> await_turn(int socket_fd) {
  for (;;) {
    char first = 0;
    // Looked at, not taken: anything but the greeting is the reply.
    const ssize_t n = ::recv(socket_fd, &first, 1, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0 || first != kTurnGreeting) return false;
    while (::recv(socket_fd, &first, 1, 0) < 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    return true;
  }
}

Result<ProcessImage> process_image(pid_t pid) {
  const std::filesystem::path link = proc_file(pid, "exe");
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

Result<std::optional<std::string>> loader_injection(pid_t pid) {
  // Entries are "NAME=value" ended by a NUL byte. Only the name and whether
  // a value follows are kept, so a huge environment costs no memory.
  std::optional<std::string> found;
  std::string name;
  bool in_value = false;
  bool has_value = false;
  const auto end_entry = [&] {
    if (!found && in_value && has_value && injects_code(name)) found = name;
    name.clear();
    in_value = false;
    has_value = false;
  };
  TRY_VOID(read_proc_file(proc_file(pid, "environ"), [&](std::string_view piece) {
    for (const char c : piece) {
      if (c == '\0') {
        end_entry();
      } else if (in_value) {
        has_value = true;
      } else if (c == '=') {
        in_value = true;
      } else if (name.size() <= 64) {
        name += c;  // a longer name still shows its first letters, and equals none of the exact ones
      }
    }
  }));
  end_entry();
  return found;
}

Result<std::optional<pid_t>> tracer_of(pid_t pid) {
  std::string status;
  TRY_VOID(read_proc_file(proc_file(pid, "status"), [&](std::string_view piece) {
    if (status.size() < 64 * 1024) status.append(piece);
  }));
  constexpr std::string_view kKey = "\nTracerPid:";
  const std::size_t at = status.find(kKey);
  if (at == std::string::npos) return fail("no TracerPid in {}", proc_file(pid, "status"));
  std::size_t pos = at + kKey.size();
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  pid_t tracer = 0;
  const auto [ptr, ec] = std::from_chars(status.data() + pos, status.data() + status.size(), tracer);
  if (ec != std::errc()) return fail("unreadable TracerPid in {}", proc_file(pid, "status"));
  (void)ptr;
  if (tracer == 0) return std::optional<pid_t>{};
  return std::optional<pid_t>{tracer};
}

Result<std::string> console_user() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return fail(os_error_text(errno));
  const auto account = TRY(account_of(st.st_uid));
  if (!account || account->name.empty()) return fail("no account owns /dev/console");
  return account->name;
}

Result<bool> is_administrator(uid_t uid, std::string_view group) {
  if (uid == 0) return true;
  const std::string group_name(group);
  const auto admins = TRY(lookup_entry<::group>(
      [&](::group* entry, char* buf, std::size_t size, ::group** found) {
        return ::getgrnam_r(group_name.c_str(), entry, buf, size, found);
      },
      [](const ::group& entry) { return entry.gr_gid; }));
  if (!admins) return false;
  const gid_t admin_gid = *admins;
  const auto account = TRY(account_of(uid));
  if (!account || account->name.empty()) return false;
  const std::string& user_name = account->name;
  const gid_t primary = account->group;
  if (primary == admin_gid) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user_name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    if (static_cast<std::size_t>(count) <= groups.size()) return fail("cannot list the groups of {}", user_name);
    groups.resize(static_cast<std::size_t>(count));
  }
  for (const gid_t g : groups)
    if (g == admin_gid) return true;
  return false;
}

}  // namespace ravlin::platform

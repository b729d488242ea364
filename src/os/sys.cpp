// PLATFORM LAYER: see sys.hpp.
#if defined(__APPLE__)
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s
#endif

#include "os/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/attr.h>
#include <sys/event.h>

#include <cstdint>
#include <cstdlib>
#else
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/vfs.h>

#include <fstream>
#include <string>

// glibc 2.36's headers predate them (the kernel has them since 6.5).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#endif

namespace ravlin::os {

#if defined(__APPLE__)
namespace {

// Sets close-on-exec, and the blocking mode asked for, on a new descriptor;
// closes it when that fails.
int finish_descriptor(int fd, IoMode mode) {
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  const bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && flags >= 0 &&
                  ::fcntl(fd, F_SETFL, mode == IoMode::NonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
  if (ok) return fd;
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace
#endif

int open_pipe(int fds[2], IoMode mode) {
#if defined(__APPLE__)
  int made[2];
  if (::pipe(made) != 0) return -1;
  if (finish_descriptor(made[0], mode) < 0) {
    const int err = errno;
    ::close(made[1]);
    errno = err;
    return -1;
  }
  if (finish_descriptor(made[1], mode) < 0) {
    const int err = errno;
    ::close(made[0]);
    errno = err;
    return -1;
  }
  fds[0] = made[0];
  fds[1] = made[1];
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC | (mode == IoMode::NonBlocking ? O_NONBLOCK : 0));
#endif
}

int open_socket(int domain, int type, int protocol, IoMode mode) {
#if defined(__APPLE__)
  return finish_descriptor(::socket(domain, type, protocol), mode);
#else
  return ::socket(domain, type | SOCK_CLOEXEC | (mode == IoMode::NonBlocking ? SOCK_NONBLOCK : 0), protocol);
#endif
}

int accept_connection(int listener, IoMode mode) {
#if defined(__APPLE__)
  return finish_descriptor(::accept(listener, nullptr, nullptr), mode);
#else
  // Unlike accept on the BSDs, accept4 never copies the listener's O_NONBLOCK.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (mode == IoMode::NonBlocking ? SOCK_NONBLOCK : 0));
#endif
}

ssize_t send_without_sigpipe(int socket, const void* data, std::size_t size) {
#if defined(__APPLE__)
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return -1;
  return ::send(socket, data, size, 0);
#else
  return ::send(socket, data, size, MSG_NOSIGNAL);
#endif
}

std::size_t thread_name_limit() {
#if defined(__APPLE__)
  return 63;
#else
  return 15;
#endif
}

int name_current_thread(std::string_view name) {
  const std::string shown(name.substr(0, thread_name_limit()));
#if defined(__APPLE__)
  return ::pthread_setname_np(shown.c_str());
#else
  return ::pthread_setname_np(::pthread_self(), shown.c_str());
#endif
}

int open_signal_descriptor(const sigset_t& signals) {
#if defined(__APPLE__)
  // A kqueue is readable (to poll) while it holds events; EVFILT_SIGNAL
  // records a signal that is sent, also while it is blocked.
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  auto failed = [queue] {
    const int err = errno;
    ::close(queue);
    errno = err;
    return -1;
  };
  if (::fcntl(queue, F_SETFD, FD_CLOEXEC) != 0) return failed();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (::sigismember(&signals, sig) != 1) continue;
    struct kevent change;
    EV_SET(&change, sig, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
    if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) return failed();
  }
  return queue;
#else
  return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
#endif
}

int take_signal(int descriptor) {
#if defined(__APPLE__)
  struct kevent event;
  const timespec now{0, 0};
  const int n = ::kevent(descriptor, nullptr, 0, &event, 1, &now);
  if (n < 0) return -1;
  if (n == 0) {
    errno = EAGAIN;
    return -1;
  }
  const int sig = static_cast<int>(event.ident);
  // The signal stays pending (it is blocked) until it is taken, as reading a
  // signalfd takes it on Linux.
  sigset_t pending;
  if (::sigpending(&pending) == 0 && ::sigismember(&pending, sig) == 1) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    int taken = 0;
    (void)::sigwait(&one, &taken);
  }
  return sig;
#else
  signalfd_siginfo info{};
  const ssize_t got = ::read(descriptor, &info, sizeof info);
  if (got != static_cast<ssize_t>(sizeof info)) {
    if (got >= 0) errno = EAGAIN;
    return -1;
  }
  return static_cast<int>(info.ssi_signo);
#endif
}

std::string signal_abbreviation(int signal) {
#if defined(__APPLE__)
  if (signal <= 0 || signal >= NSIG || sys_signame[signal] == nullptr) return {};
  std::string name(sys_signame[signal]);  // lower case there: "kill"
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
#else
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? std::string(name) : std::string();
#endif
}

const char* error_description(int error, char* buffer, std::size_t size) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU form gives a pointer that may or may not be the buffer.
  return ::strerror_r(error, buffer, size);
#else
  if (::strerror_r(error, buffer, size) != 0) std::snprintf(buffer, size, "Unknown error %d", error);
  return buffer;
#endif
}

void wipe(void* data, std::size_t size) {
  if (size == 0) return;
#if defined(__APPLE__)
  (void)::memset_s(data, size, 0, size);
#else
  ::explicit_bzero(data, size);
#endif
}

int fill_random(void* data, std::size_t size) {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
#if defined(__APPLE__)
    // getentropy gives at most 256 bytes a call.
    const std::size_t chunk = size < 256 ? size : 256;
    if (::getentropy(at, chunk) != 0) return -1;
    const std::size_t got = chunk;
#else
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const auto got = static_cast<std::size_t>(n);
#endif
    at += got;
    size -= got;
  }
  return 0;
}

int rename_exchange(const char* from, const char* to) {
#if defined(__APPLE__)
  return ::renamex_np(from, to, RENAME_SWAP);
#else
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
#endif
}

int rename_exclusive(const char* from, const char* to) {
#if defined(__APPLE__)
  return ::renamex_np(from, to, RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#endif
}

std::string executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    errno = ENAMETOOLONG;
    return {};
  }
  char* resolved = ::realpath(raw.data(), nullptr);
  if (resolved == nullptr) return {};
  std::string path(resolved);
  std::free(resolved);
  return path;
#else
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
#endif
}

ssize_t read_directory_records(int directory, char* buffer, std::size_t size) {
#if defined(__APPLE__)
  (void)directory;
  (void)buffer;
  (void)size;
  errno = ENOSYS;
  return -1;
#else
  return ::getdents64(directory, buffer, size);
#endif
}

DirectoryRecord directory_record_at(const char* buffer, std::size_t offset) {
#if defined(__APPLE__)
  const auto* d = reinterpret_cast<const struct dirent*>(buffer + offset);
#else
  const auto* d = reinterpret_cast<const struct dirent64*>(buffer + offset);
#endif
  return {d->d_name, d->d_type, offset + d->d_reclen};
}

int read_directory_attributes(int directory, bool metadata, char* buffer, std::size_t size) {
#if defined(__APPLE__)
  attrlist request{};
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.commonattr = ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | (metadata ? ATTR_CMN_MODTIME : 0);
  request.fileattr = metadata ? ATTR_FILE_DATALENGTH : 0;
  return ::getattrlistbulk(directory, &request, buffer, size, FSOPT_NOFOLLOW);
#else
  (void)directory;
  (void)metadata;
  (void)buffer;
  (void)size;
  errno = ENOSYS;
  return -1;
#endif
}

std::vector<std::string> realpath_arguments(const std::string& path) {
#if defined(__linux__)
  return {"-e", path};
#else
  return {path};
#endif
}

int close_to_debuggers() {
#if defined(__APPLE__)
  return 0;
#else
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

int peer_process_descriptor(int socket) {
#if defined(__APPLE__)
  (void)socket;
  errno = ENOSYS;
  return -1;
#else
  int descriptor = -1;
  socklen_t len = sizeof descriptor;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &descriptor, &len) != 0) return -1;
  if (len != sizeof descriptor || descriptor < 0) {
    errno = EPROTO;
    return -1;
  }
  return descriptor;
#endif
}

int pass_process_descriptors(int socket) {
#if defined(__APPLE__)
  (void)socket;
  errno = ENOSYS;
  return -1;
#else
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
#endif
}

int process_ended(int descriptor) {
#if defined(__APPLE__)
  (void)descriptor;
  errno = ENOSYS;
  return -1;
#else
  // A process descriptor polls readable once its process has ended.
  for (;;) {
    pollfd p{descriptor, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n > 0 && (p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    return n > 0 ? 1 : 0;
  }
#endif
}

#if !defined(__APPLE__)
namespace {

// The process id a process descriptor names ("Pid:" of its fdinfo): -1 once
// the process has been reaped, 0 when it lives in a namespace this process
// cannot see into.
int descriptor_pid(int descriptor) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(descriptor));
  std::string key;
  while (info >> key) {
    if (key == "Pid:") {
      int pid = 0;
      if (info >> pid) return pid;
      break;
    }
  }
  errno = EINVAL;
  return -2;
}

}  // namespace
#endif

int same_process(int a, int b) {
#if defined(__APPLE__)
  (void)a;
  (void)b;
  errno = ENOSYS;
  return -1;
#else
  constexpr long kPidfsMagic = 0x50494446;  // "PIDF"
  struct statfs fa {}, fb {};
  if (::fstatfs(a, &fa) != 0 || ::fstatfs(b, &fb) != 0) return -1;
  if (static_cast<long>(fa.f_type) == kPidfsMagic && static_cast<long>(fb.f_type) == kPidfsMagic) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return -1;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
  }
  const int pa = descriptor_pid(a);
  const int pb = descriptor_pid(b);
  if (pa < -1 || pb < -1) return -1;
  return pa > 0 && pa == pb ? 1 : 0;
#endif
}

}  // namespace ravlin::os

#include "os/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace ravlin::os {

void Descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Descriptor::close() noexcept {
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return {};
  return last_error();
}

#if defined(__APPLE__)
namespace {

// Sets close-on-exec, and the blocking mode asked for, on a new descriptor.
Result<void> finish_descriptor(int fd, IoMode mode) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return last_error();
  return set_io_mode(fd, mode);
}

}  // namespace
#endif

Result<Pipe> open_pipe(IoMode mode) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return last_error();
  Pipe made{Descriptor(fds[0]), Descriptor(fds[1])};
  if (auto done = finish_descriptor(fds[0], mode); !done) return std::unexpected(done.error());
  if (auto done = finish_descriptor(fds[1], mode); !done) return std::unexpected(done.error());
  return made;
#else
  if (::pipe2(fds, O_CLOEXEC | (mode == IoMode::NonBlocking ? O_NONBLOCK : 0)) != 0) return last_error();
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
#endif
}

Result<std::size_t> read(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t> write(int fd, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write(fd, bytes.data(), bytes.size());
    if (!n) return std::unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

Result<int> poll(std::span<pollfd> fds, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait = timeout_ms;
  for (;;) {
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
    if (n >= 0) return n;
    if (errno != EINTR) return last_error();
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

Result<void> set_io_mode(int fd, IoMode mode) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  const int wanted = mode == IoMode::NonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
  return {};
}

Result<Descriptor> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  return Descriptor(copy);
}

}  // namespace ravlin::os

/*
 * Implements the owning descriptor type and the basic calls on raw descriptor numbers. New
 * descriptors are wrapped in a Descriptor at once, so an early return on error closes them. The
 * read and write calls go through detail::counted, and write_all is built on write; poll keeps its
 * own loop because it must shorten the wait after each interruption.
 */
#include "os/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "os/retry.hpp"

namespace ravlin::os {

void Descriptor::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Descriptor::close() noexcept {
  const int fd = release();
  // release() has already emptied the object, so the destructor cannot close the same number a
  // second time.
  if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return {};
  return last_error();
}

#if defined(__APPLE__)
Result<Descriptor> detail::finished(Descriptor fd, IoMode mode) {
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return last_error();
  if (auto set = set_io_mode(fd.get(), mode); !set) return std::unexpected(set.error());
  return fd;
}
#endif

Result<Pipe> open_pipe(IoMode mode) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return last_error();
  // Both ends get an owner before either result is checked. Returning between these two lines
  // would leak fds[1].
  auto read_end = detail::finished(Descriptor(fds[0]), mode);
  auto write_end = detail::finished(Descriptor(fds[1]), mode);
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
#else
  if (::pipe2(fds, O_CLOEXEC | (mode == IoMode::NonBlocking ? O_NONBLOCK : 0)) != 0) return last_error();
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
#endif
}

Result<std::size_t> read(int fd, void* buffer, std::size_t size) {
  return detail::counted([&] { return ::read(fd, buffer, size); });
}

Result<std::size_t> write(int fd, const void* data, std::size_t size) {
  return detail::counted([&] { return ::write(fd, data, size); });
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write(fd, bytes.data(), bytes.size());
    // An error can come after part of the bytes went out, and the count is not reported. On a
    // non-blocking descriptor a full pipe ends the call this way with EAGAIN.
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
      // Rounded up so the wait never ends early: with a timeout of 100 ms and a signal after 30.5
      // ms, 69.5 ms are left and the next wait is 70. Once the deadline has passed the wait is 0,
      // since a negative number would mean no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

Result<void> set_io_mode(int fd, IoMode mode) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  // The other status flags are kept. O_NONBLOCK belongs to the open file description, so a change
  // also shows through descriptors made by duplicate().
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

#pragma once
// Descriptors: the one owner type, pipes, and the calls every kind of
// descriptor takes (read, write, poll). Every descriptor this module makes
// is close-on-exec, so a child started later never holds one.

#include <poll.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "os/result.hpp"

namespace ravlin::os {

// Whether a new descriptor blocks on reads and writes that cannot go on.
enum class IoMode { Blocking, NonBlocking };

// A descriptor this code owns: move-only, closed once, by whoever holds it
// last (or given up with release()).
class Descriptor {
 public:
  constexpr Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The number, or -1 when there is none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it: the caller owns the number.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes it now, whatever close says (nothing when there is none).
  void reset() noexcept;
  // Closes it now and says whether the close failed (a write the file system
  // could not finish shows there). The descriptor is gone whatever the
  // answer: an interrupted close counts as done and is never made again
  // (the number may be another thread's by then).
  Result<void> close() noexcept;

 private:
  int fd_ = -1;
};

// The two ends of a pipe, both close-on-exec.
struct Pipe {
  Descriptor read;
  Descriptor write;
};

Result<Pipe> open_pipe(IoMode mode = IoMode::Blocking);

// read(2): the bytes read, 0 at the end. A non-blocking descriptor with
// nothing to read fails with EAGAIN.
Result<std::size_t> read(int fd, void* buffer, std::size_t size);

// write(2), once: the bytes written, which may be fewer than asked.
Result<std::size_t> write(int fd, const void* data, std::size_t size);

// Writes every byte, in as many writes as it takes.
Result<void> write_all(int fd, std::string_view bytes);

// poll(2): waits until one of `fds` has an event or `timeout_ms` passed (-1:
// no limit); the number of descriptors with events, 0 when the time ran out.
// A wait a signal interrupts goes on for what is left of the time.
Result<int> poll(std::span<pollfd> fds, int timeout_ms);

// Makes reads and writes of an open descriptor block, or not.
Result<void> set_io_mode(int fd, IoMode mode);

// A second, close-on-exec descriptor of what `fd` refers to.
Result<Descriptor> duplicate(int fd);

}  // namespace ravlin::os

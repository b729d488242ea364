#pragma once
// Inside os only: a system call made again for as long as a signal
// interrupts it (EINTR), its failure taken from errno.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "os/descriptor.hpp"
#include "os/result.hpp"

namespace ravlin::os::detail {

// A call that answers 0, or -1 with errno.
template <typename Call>
Result<void> retried(Call&& call) {
  for (;;) {
    if (call() == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

// A call that answers a count of bytes, or -1 with errno.
template <typename Call>
Result<std::size_t> counted(Call&& call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// A call that answers a new descriptor, or -1 with errno.
template <typename Call>
Result<Descriptor> opened(Call&& call) {
  for (;;) {
    const int fd = call();
    if (fd >= 0) return Descriptor(fd);
    if (errno != EINTR) return last_error();
  }
}

#if defined(__APPLE__)
// A descriptor made without close-on-exec (macOS's pipe, socket and accept
// take no such flag), made close-on-exec and put in the mode asked for;
// closed when that fails.
Result<Descriptor> finished(Descriptor fd, IoMode mode);
#endif

}  // namespace ravlin::os::detail

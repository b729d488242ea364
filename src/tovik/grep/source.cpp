#include "tovik/grep/source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ravlin::tovik::grep {

FdSource::~FdSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FdSource>> FdSource::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  return std::make_unique<FdSource>(fd);
}

Result<std::size_t> FdSource::read(std::span<char> buf) {
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::size_t> MemorySource::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace ravlin::tovik::grep

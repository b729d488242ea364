#include "tovik/ctx/streams.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ravlin::tovik::ctx {

Result<std::size_t> MemoryInput::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> FdInput::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
}

Result<std::size_t> FdOutput::write(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
}

void SharedBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  data_.append(bytes);
}

std::string SharedBuffer::contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::string SharedBuffer::take() {
  std::lock_guard lock(mu_);
  return std::exchange(data_, {});
}

Result<std::size_t> SharedBufferOutput::write(std::string_view bytes) {
  buffer_->append(bytes);
  return bytes.size();
}

}  // namespace ravlin::tovik::ctx

#include "tovik/ctx/streams.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "os/descriptor.hpp"

namespace ravlin::tovik::ctx {

IoResult<std::size_t> MemoryInput::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<std::size_t> FdInput::read(std::span<char> buf) {
  const auto n = os::read(fd_, buf.data(), buf.size());
  if (!n) return std::unexpected(IoError::from_errno(n.error().code));
  return *n;
}

IoResult<std::size_t> FdOutput::write(std::string_view bytes) {
  const auto n = os::write(fd_, bytes.data(), bytes.size());
  if (!n) return std::unexpected(IoError::from_errno(n.error().code));
  return *n;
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

IoResult<std::size_t> SharedBufferOutput::write(std::string_view bytes) {
  buffer_->append(bytes);
  return bytes.size();
}

}  // namespace ravlin::tovik::ctx

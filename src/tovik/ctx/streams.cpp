#include "tovik/ctx/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ravlin::tovik::ctx {

bool is_interrupted(const Error& error) {
  const auto* os = error.payload<OsError>();
  return os != nullptr && os->code == EINTR;
}

Result<void> write_all(OutputStream& out, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) {
      if (is_interrupted(n.error())) continue;
      return fail(std::move(n.error()));
    }
    if (*n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

Result<std::size_t> MemoryInput::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::unique_ptr<FdInput>> FdInput::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno("", errno));
  auto input = std::make_unique<FdInput>(fd);
  input->owned_ = utils::FileDescriptor(fd);
  return input;
}

Result<std::size_t> FdInput::read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno("", errno));
  }
}

Result<std::size_t> FdOutput::write(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno("", errno));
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

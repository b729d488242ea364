/*
 * Moves bytes between callers and descriptors or memory in pieces that may be shorter than asked
 * for. A read of 0 marks the end of the input, while write_all treats a write of 0 as a failure,
 * since repeating it could loop forever. Errors from os are wrapped in Error and handed up.
 */
#include "tovik/ctx/streams.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "os/descriptor.hpp"
#include "os/files.hpp"

namespace ravlin::tovik::ctx {

Result<void> write_all(OutputStream& out, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail("failed to write whole buffer");
    // The min keeps remove_prefix in range if a stream reports more bytes than it was given.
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
  auto fd = os::open(path.c_str(), O_RDONLY);
  if (!fd) return fail(Error(fd.error()));
  // The number is read before the Descriptor is moved into owned_, which the stream holds for as
  // long as it uses fd_.
  auto input = std::make_unique<FdInput>(fd->get());
  input->owned_ = std::move(*fd);
  return input;
}

Result<std::size_t> FdInput::read(std::span<char> buf) {
  const auto n = os::read(fd_, buf.data(), buf.size());
  if (!n) return fail(Error(n.error()));
  return *n;
}

Result<std::size_t> FdOutput::write(std::string_view bytes) {
  const auto n = os::write(fd_, bytes.data(), bytes.size());
  if (!n) return fail(Error(n.error()));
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

Result<std::size_t> SharedBufferOutput::write(std::string_view bytes) {
  buffer_->append(bytes);
  return bytes.size();
}

}  // namespace ravlin::tovik::ctx

/*
 * Reads into the caller's span from an owned descriptor or a string; the in-memory reader advances
 * its offset by what it copied, so calls continue each other and a used-up string yields 0.
 */
#include "tovik/grep/source.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "os/files.hpp"

namespace ravlin::tovik::grep {

Result<std::unique_ptr<FdSource>> FdSource::open(const std::string& path) {
  return std::make_unique<FdSource>(TRY(os::open(path.c_str(), O_RDONLY)));
}

Result<std::size_t> FdSource::read(std::span<char> buf) { return TRY(os::read(fd_.get(), buf.data(), buf.size())); }

Result<std::size_t> MemorySource::read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace ravlin::tovik::grep

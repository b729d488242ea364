#pragma once
// Byte streams the line searcher reads: an open file, bytes in memory, or a
// transcoding wrapper (encoding.hpp). Errors carry the platform's text.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "os/descriptor.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buf.size() bytes; 0 is the end of the input.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Reads a file descriptor it owns (closed when the source goes).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(os::Descriptor fd) : fd_(std::move(fd)) {}

  // Opens a file for reading; the error text is the platform's.
  static Result<std::unique_ptr<FdSource>> open(const std::string& path);

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  os::Descriptor fd_;
};

// Reads bytes held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace ravlin::tovik::grep

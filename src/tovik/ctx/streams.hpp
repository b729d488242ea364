#pragma once
// The byte streams of the search engine: the interfaces a command context
// owns and the searcher reads, and the concrete streams its users need:
// bytes held in memory, a file descriptor, a buffer shared with the caller
// so it can read what the command wrote after the scope has ended, and
// output gathered in memory. A system error carries its number (the OsError
// payload of Error::from_errno) and reads "<description> (os error N)".

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "os/descriptor.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::ctx {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads at most buf.size() bytes; 0 is the end of the input.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes some of the bytes and returns how many were taken.
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

// Writes every byte: a write that takes only some is repeated for the rest
// (an interrupted system call is made again by os, below every stream). A
// write that takes nothing fails with "failed to write whole buffer".
Result<void> write_all(OutputStream& out, std::string_view bytes);

// Input from bytes held in memory.
class MemoryInput final : public InputStream {
 public:
  explicit MemoryInput(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Input read from a file descriptor: one the caller keeps open (and
// closes), or, from `open`, one the stream owns.
class FdInput final : public InputStream {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  // Opens a file for reading; the error text is the system's.
  static Result<std::unique_ptr<FdInput>> open(const std::string& path);

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  int fd_;
  os::Descriptor owned_;
};

// Output written to a file descriptor the caller keeps open.
class FdOutput final : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Result<std::size_t> write(std::string_view bytes) override;
  Result<void> flush() override { return {}; }

 private:
  int fd_;
};

// A byte buffer that several holders may append to and read; each operation
// is atomic with respect to the others.
class SharedBuffer {
 public:
  void append(std::string_view bytes);
  std::string contents() const;
  std::string take();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Output appended to a SharedBuffer.
class SharedBufferOutput final : public OutputStream {
 public:
  explicit SharedBufferOutput(std::shared_ptr<SharedBuffer> buffer) : buffer_(std::move(buffer)) {}
  Result<std::size_t> write(std::string_view bytes) override;
  Result<void> flush() override { return {}; }

 private:
  std::shared_ptr<SharedBuffer> buffer_;
};

// Output gathered in memory by its one writer.
class StringOutput final : public OutputStream {
 public:
  Result<std::size_t> write(std::string_view bytes) override {
    data_.append(bytes);
    return bytes.size();
  }
  Result<void> flush() override { return {}; }
  const std::string& data() const { return data_; }
  std::string take() { return std::exchange(data_, {}); }

 private:
  std::string data_;
};

// Output that drops everything.
class NullOutput final : public OutputStream {
 public:
  Result<std::size_t> write(std::string_view bytes) override { return bytes.size(); }
  Result<void> flush() override { return {}; }
};

}  // namespace ravlin::tovik::ctx

#pragma once
// RgOutput: the output writer of one `rg` run. Everything the run prints on
// standard output goes through it, so lines of different files never
// interleave. It writes through an 8192-byte buffer, or straight to its
// target in line-buffered mode, and is flushed once at the end of the run.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.hpp"

namespace ravlin::tovik::grep::rg {

// Where output bytes go (the command context's standard output, or memory).
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  virtual Result<void> write_all(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

// A target that collects bytes in memory.
class StringTarget final : public OutputTarget {
 public:
  Result<void> write_all(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  Result<void> flush() override { return {}; }
  const std::string& data() const { return data_; }
  std::string take() { return std::exchange(data_, {}); }

 private:
  std::string data_;
};

class RgOutput {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  RgOutput(OutputTarget& target, bool line_buffered);
  ~RgOutput();  // flushes; a failure is ignored
  RgOutput(const RgOutput&) = delete;
  RgOutput& operator=(const RgOutput&) = delete;

  Result<void> write(std::string_view bytes);
  Result<void> write_byte(char c) { return write(std::string_view(&c, 1)); }
  Result<void> write_u64(std::uint64_t value);
  Result<void> flush();

  // Bytes handed to this writer so far.
  std::uint64_t written() const { return written_; }

 private:
  OutputTarget& target_;
  bool direct_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

}  // namespace ravlin::tovik::grep::rg

#pragma once
// RgOutput: the output writer of one `rg` run. Everything the run prints on
// standard output goes through it, so lines of different files never
// interleave. It writes through an 8192-byte buffer, or straight to its
// target in line-buffered mode, and is flushed once at the end of the run.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tovik/ctx/streams.hpp"
#include "utils/error.hpp"

namespace ravlin::tovik::grep::rg {

class RgOutput {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Writes to `target`: the command context's standard output, or memory.
  RgOutput(ctx::OutputStream& target, bool line_buffered);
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
  ctx::OutputStream& target_;
  bool direct_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

}  // namespace ravlin::tovik::grep::rg

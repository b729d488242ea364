/*
 * Collects output in buf_ and hands it on when the next piece would not fit, emptying the buffer
 * before a larger piece goes straight to the target so that the bytes keep their order.
 */
#include "tovik/grep/rg_output.hpp"

#include <charconv>

namespace ravlin::tovik::grep::rg {

RgOutput::RgOutput(ctx::OutputStream& target, bool line_buffered) : target_(target), direct_(line_buffered) {
  if (!direct_) buf_.reserve(kBufferSize);
}

// A destructor has no one left to tell.
RgOutput::~RgOutput() { (void)flush(); }

Result<void> RgOutput::write(std::string_view bytes) {
  written_ += bytes.size();
  if (direct_) return ctx::write_all(target_, bytes);
  if (buf_.size() + bytes.size() > kBufferSize) {
    if (!buf_.empty()) {
      auto r = ctx::write_all(target_, buf_);
      // Cleared before the error returns, so that a later flush does not send these bytes again.
      buf_.clear();
      TRY_VOID(r);
    }
    if (bytes.size() >= kBufferSize) return ctx::write_all(target_, bytes);
  }
  buf_.append(bytes);
  return {};
}

Result<void> RgOutput::write_u64(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

Result<void> RgOutput::flush() {
  if (!buf_.empty()) {
    auto r = ctx::write_all(target_, buf_);
    buf_.clear();
    TRY_VOID(r);
  }
  return target_.flush();
}

}  // namespace ravlin::tovik::grep::rg

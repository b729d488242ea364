#pragma once
// The `rg` command's links to its command context: standard output as an
// output target, standard input as a byte source, and diagnostics on
// standard error.

#include <string_view>

#include "tovik/grep/rg_output.hpp"
#include "tovik/grep/source.hpp"

namespace ravlin::tovik::grep::rg {

// The context's standard output; a write is repeated until every byte is
// taken, and after an interruption.
class CtxStdoutTarget final : public OutputTarget {
 public:
  Result<void> write_all(std::string_view bytes) override;
  Result<void> flush() override;
};

// The context's standard input.
class CtxStdinSource final : public ByteSource {
 public:
  Result<std::size_t> read(std::span<char> buf) override;
};

// Writes one diagnostic line ("\n" added) on the context's standard error.
// Interrupted writes are retried; other failures are ignored.
void eprint(std::string_view line);

}  // namespace ravlin::tovik::grep::rg

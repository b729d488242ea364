/*
 * Connects the command's input, output and diagnostics to the streams of the command context.
 * Reads and writes repeat when interrupted, and partial writes continue with the remaining bytes.
 * Output failures go back to the caller, whereas eprint drops them.
 */
#include "tovik/grep/rg_io.hpp"

#include "tovik/ctx/ctx.hpp"

namespace ravlin::tovik::grep::rg {

Result<void> CtxStdoutTarget::write_all(std::string_view bytes) {
  const ctx::CtxStdout out;
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) {
      if (ctx::io_kind(n.error()) == ctx::IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    // A write that accepts nothing would otherwise loop forever.
    if (*n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

Result<void> CtxStdoutTarget::flush() {
  auto r = ctx::CtxStdout{}.flush();
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<std::size_t> CtxStdinSource::read(std::span<char> buf) {
  while (true) {
    auto n = ctx::CtxStdin{}.read(buf);
    if (n) return *n;
    if (ctx::io_kind(n.error()) != ctx::IoErrorKind::Interrupted) return fail(std::move(n.error()));
  }
}

void eprint(std::string_view line) {
  // The newline joins the text first, so both can go out in a single write.
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  const ctx::CtxStderr err;
  while (!rest.empty()) {
    auto n = err.write(rest);
    if (!n) {
      if (ctx::io_kind(n.error()) == ctx::IoErrorKind::Interrupted) continue;
      return;
    }
    if (*n == 0) return;
    rest.remove_prefix(std::min(*n, rest.size()));
  }
}

}  // namespace ravlin::tovik::grep::rg

/*
 * Keeps one optional context per thread and routes the accessors and stream classes through it.
 * install swaps a new context into the slot and hands the old one to the guard, whose release puts
 * it back. Short-lived borrow objects count readers and mark a writer on the slot, and panic on
 * overlap. Guards have to be released on the installing thread, innermost first, since each
 * restores exactly what it took out.
 */
#include "tovik/ctx/ctx.hpp"

#include "os/descriptor.hpp"
#include "utils/panic.hpp"

namespace ravlin::tovik::ctx {

namespace {

// The thread's slot. Readers may overlap each other; a writer (a stream
// operation or an installation) must be alone. On one thread a conflict can
// only come from a stream that calls back into these accessors, which is a
// programming error.
struct Slot {
  std::optional<Ctx> ctx;
  int readers = 0;
  bool writing = false;
};

Slot& slot() {
  thread_local Slot s;
  return s;
}

// Kept outside the slot, so scope_depth() takes no borrow and works even inside a stream
// operation.
thread_local std::uint32_t SCOPE_DEPTH = 0;

class ReadBorrow {
 public:
  ReadBorrow() : s_(slot()) {
    if (s_.writing) panic("command context already borrowed for writing");
    ++s_.readers;
  }
  ~ReadBorrow() { --s_.readers; }
  const std::optional<Ctx>& ctx() const { return s_.ctx; }

 private:
  Slot& s_;
};

class WriteBorrow {
 public:
  WriteBorrow() : s_(slot()) {
    if (s_.writing || s_.readers > 0) panic("command context already borrowed");
    s_.writing = true;
  }
  ~WriteBorrow() { s_.writing = false; }
  std::optional<Ctx>& ctx() { return s_.ctx; }

 private:
  Slot& s_;
};

constexpr int kStdinPollMs = 200;

}  // namespace

Ctx Ctx::from(ScopeIo io) {
  Ctx c;
  c.cwd = std::move(io.cwd);
  c.stdin_fd = io.stdin_fd;
  c.stdin = std::move(io.stdin);
  c.stdout = std::move(io.stdout);
  c.stderr = std::move(io.stderr);
  c.vars = std::move(io.vars);
  c.cancel = std::move(io.cancel);
  c.stdin_is_search_input = io.stdin_is_search_input;
  c.status = 0;
  return c;
}

ScopeGuard::ScopeGuard(std::optional<Ctx> previous) : previous_(std::move(previous)) {}

// The moved-from guard goes inactive, so only one of the two restores the context.
ScopeGuard::ScopeGuard(ScopeGuard&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

ScopeGuard::~ScopeGuard() { release(); }

void ScopeGuard::release() {
  if (!active_) return;
  // Cleared first, so a later release or the destructor does nothing.
  active_ = false;
  std::optional<Ctx> previous = std::move(previous_);
  previous_.reset();
  {
    WriteBorrow w;
    // Dropping the scope's context releases its streams here, so holders of
    // shared buffers are left as their only owners.
    w.ctx() = std::move(previous);
  }
  if (SCOPE_DEPTH > 0) --SCOPE_DEPTH;
}

ScopeGuard install(ScopeIo io) {
  std::optional<Ctx> next = Ctx::from(std::move(io));
  {
    WriteBorrow w;
    // After the swap `next` holds the previous context, or nothing at the outermost scope; no
    // context is destroyed under the borrow.
    std::swap(w.ctx(), next);
  }
  ++SCOPE_DEPTH;
  return ScopeGuard(std::move(next));
}

std::uint32_t scope_depth() { return SCOPE_DEPTH; }

std::filesystem::path cwd() {
  ReadBorrow r;
  if (!r.ctx()) return std::filesystem::path(".");
  return r.ctx()->cwd;
}

std::filesystem::path resolve(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  return cwd() / path;
}

std::filesystem::path resolve(std::filesystem::path&& path) {
  if (path.is_absolute()) return std::move(path);
  return cwd() / path;
}

bool is_cancelled() {
  ReadBorrow r;
  return r.ctx() && r.ctx()->cancel.stop_requested();
}

bool stdin_is_search_input() {
  ReadBorrow r;
  return r.ctx() && r.ctx()->stdin_is_search_input;
}

// The write borrow lasts through the whole wait, so a stream whose read calls is_cancelled()
// panics.
Result<std::size_t> CtxStdin::read(std::span<char> buf) {
  WriteBorrow w;
  if (!w.ctx()) return 0;
  Ctx& c = *w.ctx();
  if (c.cancel.stop_requested()) return 0;
  if (!c.stdin) return 0;
  // With no descriptor to wait on, a stop requested during this read is not noticed here until the
  // next call.
  if (!c.stdin_fd) return c.stdin->read(buf);
  for (;;) {
    pollfd p{*c.stdin_fd, POLLIN, 0};
    const auto r = os::poll({&p, 1}, kStdinPollMs);
    if (!r) return fail(Error(r.error()));
    // Tested before the cancel flag, so input that became ready during the wait is still
    // delivered.
    if (*r > 0) return c.stdin->read(buf);
    if (c.cancel.stop_requested()) return 0;
  }
}

namespace {

Result<std::size_t> write_to(std::unique_ptr<OutputStream> Ctx::*stream, std::string_view bytes) {
  WriteBorrow w;
  // Claims the full length, so a caller looping until everything is written comes to an end.
  if (!w.ctx() || !((*w.ctx()).*stream)) return bytes.size();
  return ((*w.ctx()).*stream)->write(bytes);
}

Result<void> flush_of(std::unique_ptr<OutputStream> Ctx::*stream) {
  WriteBorrow w;
  if (!w.ctx() || !((*w.ctx()).*stream)) return {};
  return ((*w.ctx()).*stream)->flush();
}

}  // namespace

Result<std::size_t> CtxStdout::write(std::string_view bytes) { return write_to(&Ctx::stdout, bytes); }
Result<void> CtxStdout::flush() { return flush_of(&Ctx::stdout); }
Result<std::size_t> CtxStderr::write(std::string_view bytes) { return write_to(&Ctx::stderr, bytes); }
Result<void> CtxStderr::flush() { return flush_of(&Ctx::stderr); }

}  // namespace ravlin::tovik::ctx

#pragma once
// The command context: what an in-process command would otherwise take from
// the operating system (working directory, standard streams, a way to be told
// to stop), held in a slot of the calling thread.
//
// A context is installed for the length of one scope and restored to the
// previous one when the scope's guard goes, so scopes nest. Every accessor
// also works with no context installed and then answers like a command with
// an empty environment: working directory ".", no input, output thrown away,
// never cancelled.
//
// The context is strictly per thread; the only thing shared with other
// threads is the cancellation: a std::stop_token whose source its owner may
// stop from anywhere.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tovik/ctx/streams.hpp"

namespace ravlin::tovik::ctx {

// What the installer of a scope hands over; the context owns it from then on.
struct ScopeIo {
  std::filesystem::path cwd{"."};
  // When present, input reads first wait until this descriptor is readable,
  // so that a cancellation is noticed while the command waits for input.
  std::optional<int> stdin_fd;
  std::unique_ptr<InputStream> stdin;       // nothing reads as empty input
  std::unique_ptr<OutputStream> stdout;     // nothing discards the output
  std::unique_ptr<OutputStream> stderr;     // nothing discards the output
  std::map<std::string, std::string> vars;  // handed through unchanged
  std::stop_token cancel;                   // one that cannot stop means never cancelled
  bool stdin_is_search_input = false;
};

// The installed context: the ScopeIo's fields plus the command's own status
// word, which starts at 0.
struct Ctx {
  std::filesystem::path cwd;
  std::optional<int> stdin_fd;
  std::unique_ptr<InputStream> stdin;
  std::unique_ptr<OutputStream> stdout;
  std::unique_ptr<OutputStream> stderr;
  std::map<std::string, std::string> vars;
  std::stop_token cancel;
  bool stdin_is_search_input = false;
  std::uint32_t status = 0;

  static Ctx from(ScopeIo io);
};

// Restores the context that was installed before its scope when released
// (explicitly or when destroyed), and lowers the scope depth.
class ScopeGuard {
 public:
  ScopeGuard(ScopeGuard&& other) noexcept;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard();

  void release();

 private:
  friend ScopeGuard install(ScopeIo io);
  explicit ScopeGuard(std::optional<Ctx> previous);

  std::optional<Ctx> previous_;
  bool active_ = true;
};

// Installs a context built from `io` on the calling thread and raises the
// scope depth; the returned guard undoes both.
[[nodiscard]] ScopeGuard install(ScopeIo io);

// Runs `body` with a context built from `io` installed, restoring the
// previous context on every way out.
template <typename F>
decltype(auto) scope(ScopeIo io, F&& body) {
  ScopeGuard guard = install(std::move(io));
  return std::forward<F>(body)();
}

// Number of scopes active on the calling thread.
std::uint32_t scope_depth();

// The installed context's working directory; "." without a context.
std::filesystem::path cwd();

// An absolute path unchanged; a relative one joined onto the working directory.
std::filesystem::path resolve(const std::filesystem::path& path);
std::filesystem::path resolve(std::filesystem::path&& path);

// Whether the context's stop was requested; false without a context.
bool is_cancelled();

// Whether the command's standard input is to be searched; false without a context.
bool stdin_is_search_input();

// Standard input of the installed context. A read returns 0 (end of input)
// without a context and once the context is cancelled; with a descriptor to
// wait on it waits in 200 ms steps, checking the cancel flag between them.
class CtxStdin final : public InputStream {
 public:
  Result<std::size_t> read(std::span<char> buf) override;
};

// Standard output of the installed context; writes are discarded (and
// reported as whole) without one.
class CtxStdout final : public OutputStream {
 public:
  Result<std::size_t> write(std::string_view bytes) override;
  Result<void> flush() override;
};

// Standard error of the installed context, like CtxStdout.
class CtxStderr final : public OutputStream {
 public:
  Result<std::size_t> write(std::string_view bytes) override;
  Result<void> flush() override;
};

}  // namespace ravlin::tovik::ctx

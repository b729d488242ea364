#include "utils/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace ravlin {

namespace {
std::mutex g_mu;
std::vector<PanicHook>& hooks() {
  static std::vector<PanicHook> h;
  return h;
}
std::function<void()>& flush_fn() {
  static std::function<void()> f;
  return f;
}
std::atomic<bool> g_panicking{false};
}  // namespace

void add_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mu);
  hooks().push_back(std::move(hook));
}

void set_panic_flush(std::function<void()> flush) {
  std::lock_guard lock(g_mu);
  flush_fn() = std::move(flush);
}

void panic(std::string_view message, std::source_location where) {
  PanicInfo info{std::string(message), fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column())};
  // A panic inside a hook must not recurse.
  if (!g_panicking.exchange(true)) {
    std::vector<PanicHook> hs;
    std::function<void()> flush;
    {
      std::lock_guard lock(g_mu);
      hs = hooks();
      flush = flush_fn();
    }
    for (auto& h : hs) h(info);
    char name[32] = "<unnamed>";
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    const std::string line = fmt::format("thread '{}' panicked at {}:\n{}\n", name, info.location, info.message);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (flush) flush();
  }
  std::_Exit(101);
}

}  // namespace ravlin

/*
 * Brings an explicit panic and a call of std::terminate together in one function that reports the
 * error and never returns. The hook and the flush sit in slots guarded by one mutex; the panicking
 * thread copies them out and runs the copies unlocked. An atomic flag lets only the first panic
 * report.
 */
#include "utils/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "os/processes.hpp"

namespace ravlin {

namespace {
std::mutex g_mu;
PanicHook& hook_slot() {
  static PanicHook h;
  return h;
}
std::function<void()>& flush_fn() {
  static std::function<void()> f;
  return f;
}
std::atomic<bool> g_panicking{false};

[[noreturn]] void panic_with(const PanicInfo& info) {
  // A panic inside a hook must not recurse.
  if (!g_panicking.exchange(true)) {
    PanicHook hook;
    std::function<void()> flush;
    {
      // Copied under the lock but called after its release: a hook that itself installs or takes a
      // hook would otherwise lock a mutex its thread already holds.
      std::lock_guard lock(g_mu);
      hook = hook_slot();
      flush = flush_fn();
    }
    if (hook) hook(info);
    const std::string name = os::current_thread_name().value_or("<unnamed>");
    const std::string line = fmt::format("thread '{}' panicked at {}:\n{}\n", name, info.location.value_or("<unknown>"),
                                         info.message);
    (void)os::write(os::kStandardError, line.data(), line.size());  // nowhere else to report to
    if (flush) flush();
  }
  // _Exit runs no static destructors or atexit handlers, so the flush has to be called explicitly
  // before it.
  std::_Exit(101);
}

[[noreturn]] void terminate_as_panic() {
  std::string message = "Unknown panic payload";
  // The pointer is null when std::terminate was called with no exception in flight; the default
  // message then stands.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const char* text) {
      message = text;
    } catch (const std::string& text) {
      message = text;
    } catch (...) {
    }
  }
  panic_with(PanicInfo{std::move(message), std::nullopt});
}

}  // namespace

void add_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mu);
  PanicHook previous = std::move(hook_slot());
  if (!previous) {
    hook_slot() = std::move(hook);
    return;
  }
  // Each addition wraps what was there, so hooks added as A, B, C run in that order and are taken
  // out as one.
  hook_slot() = [previous = std::move(previous), hook = std::move(hook)](const PanicInfo& info) {
    previous(info);
    hook(info);
  };
}

PanicHook take_panic_hook() {
  std::lock_guard lock(g_mu);
  PanicHook taken = std::move(hook_slot());
  // A moved-from std::function has an unspecified state, so the slot is emptied explicitly for the
  // later tests of whether a hook exists.
  hook_slot() = nullptr;
  return taken;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_mu);
  hook_slot() = std::move(hook);
}

void set_panic_flush(std::function<void()> flush) {
  std::lock_guard lock(g_mu);
  flush_fn() = std::move(flush);
}

void panic(std::string_view message, std::source_location where) {
  panic_with(PanicInfo{std::string(message), fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column())});
}

void route_terminate_to_panic() { std::set_terminate(&terminate_as_panic); }

}  // namespace ravlin

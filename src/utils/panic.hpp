#pragma once
// Fatal errors. A panic runs the installed hook (which may report it), writes
// a line to standard error, lets the log writer finish and ends the process
// with status 101.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace ravlin {

struct PanicInfo {
  std::string message;
  // "file:line:column"; nothing when the panic has no source position (an
  // uncaught exception).
  std::optional<std::string> location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The one installed hook runs on the panicking thread. add_panic_hook
// chains a hook after the installed one; take_panic_hook removes the
// installed hook and hands it over (empty when there is none), so that a
// new hook can call it after its own work (set_panic_hook).
void add_panic_hook(PanicHook hook);
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs last before the process ends (the log writer's flush).
void set_panic_flush(std::function<void()> flush);

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Makes an exception that nothing caught (and any other call of
// std::terminate) a panic without a source position: its message is the
// exception's what() or thrown text, "Unknown panic payload" for any other
// value.
void route_terminate_to_panic();

}  // namespace ravlin

#pragma once
// Fatal errors. A panic runs the installed hooks (which may report it), writes
// a line to standard error, lets the log writer finish and ends the process
// with status 101.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ravlin {

struct PanicInfo {
  std::string message;
  std::string location;  // "file:line:column"
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Hooks run in the order they were added, on the panicking thread.
void add_panic_hook(PanicHook hook);

// Runs last before the process ends (the log writer's flush).
void set_panic_flush(std::function<void()> flush);

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace ravlin

#pragma once
// The desktop application's panic hook. A panic on any thread is logged
// (with a backtrace when RAVLIN_BACKTRACE is set to anything but "0"), sent
// as an error-level diagnostic event, and announced to the front end as
// "app:panic" through the main window; then the hook that was installed
// before runs with the same panic. The hook only observes: the process still
// ends as a panic does.

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "shared_types/events.hpp"
#include "utils/panic.hpp"

namespace ravlin::panic_handler {

inline constexpr std::string_view kLogTarget = "ravlin::panic_handler";
inline constexpr std::string_view kPanicEvent = "app:panic";
inline constexpr std::string_view kMainWindow = "main";
// The variable that switches backtrace capture on.
inline constexpr std::string_view kBacktraceVariable = "RAVLIN_BACKTRACE";

// Takes the installed panic hook and installs the application's in its
// place (it calls the taken one last), makes uncaught exceptions panics, and
// logs "Custom panic handler installed". The hook holds the application
// weakly: once it is gone, the panic reaches no front end.
void setup_panic_hook(const platform::AppHandle& app);

// Whether a value of the backtrace variable asks for a backtrace: set and
// not exactly "0".
bool backtrace_requested(const char* value);

// The calling thread's stack, symbols resolved from the program's debug
// information: one frame per line pair ("  N: function" and
// "             at file:line").
std::string capture_backtrace();

// What the hook does for one panic, in order (exposed for the hook and for
// tests of the sequence): log lines, diagnostic event, front-end event.
void report_panic(const platform::WeakAppHandle& app, const PanicInfo& info, std::optional<std::string> backtrace);

}  // namespace ravlin::panic_handler

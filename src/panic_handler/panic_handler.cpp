/*
 * Reports a panic while the process is going down. The installed hook decides at the time of the
 * panic whether to walk the stack, hands the result to the report step, and then runs the hook it
 * replaced. The stack walk collects its text through libbacktrace callbacks, which receive their
 * target as an untyped pointer. The report step writes to the log first, so a record remains even
 * when the application or its main window is gone.
 */
#include "panic_handler/panic_handler.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <memory>

#include <fmt/format.h>

#include "env/variables.hpp"
#include "logging/event.hpp"
#include "logging/log.hpp"
#include "utils/time.hpp"
#include "wire/record.hpp"

namespace ravlin::panic_handler {

namespace {

// The program's debug information, read once; libbacktrace keeps it for the
// life of the process.
backtrace_state* backtrace_state_once() {
  // A local static is initialized once even when threads race here. The threaded flag is 1 because
  // several threads may use the state at the same time.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "<unknown>";
  int status = 0;
  // The demangler allocates with malloc, hence the free deleter. A name that is not mangled, such
  // as main, gives a nonzero status and is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct Frames {
  std::string text;
  int index = 0;
};

void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = demangle(symbol);
}

void on_error(void*, const char*, int) {}

// Returning 0 keeps the walk going. An inlined function arrives as a call of its own with the same
// pc, so one address can take several frame numbers.
int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto* frames = static_cast<Frames*>(data);
  if (pc == static_cast<std::uintptr_t>(-1)) return 0;
  // Without debug information for the frame, the symbol table may still name it.
  std::string name = function ? demangle(function) : fmt::format("{:#x}", pc);
  // The name already holds the address in hex, which stays when no symbol is found. The callback
  // writes to it before this call returns.
  if (function == nullptr) backtrace_syminfo(backtrace_state_once(), pc, &on_symbol, &on_error, &name);
  frames->text += fmt::format("{:>4}: {}\n", frames->index++, name);
  if (file != nullptr) frames->text += fmt::format("             at {}:{}\n", file, line);
  return 0;
}

}  // namespace

bool backtrace_requested(const char* value) { return value != nullptr && std::string_view(value) != "0"; }

std::string capture_backtrace() {
  Frames frames;
  // Skipping 0 frames means the trace begins in the reporting code itself, ahead of the frames
  // that led to the panic. Without a state the text stays empty.
  if (backtrace_state* state = backtrace_state_once()) backtrace_full(state, 0, &on_frame, &on_error, &frames);
  if (!frames.text.empty() && frames.text.back() == '\n') frames.text.pop_back();
  return frames.text;
}

void report_panic(const platform::WeakAppHandle& weak, const PanicInfo& info, std::optional<std::string> backtrace) {
  const std::optional<platform::AppHandle> app = weak.lock();
  const utils::Clock& clock = app ? app->clock() : utils::real_clock();
  const std::string timestamp = utils::rfc3339_utc(clock.system_now());

  logging::error(kLogTarget, "PANIC CAUGHT: {} at {}", info.message, info.location.value_or("unknown location"));
  if (backtrace) logging::error(kLogTarget, "Backtrace:\n{}", *backtrace);
  const std::string message = fmt::format("Panic: {}", info.message);
  // The views may point at temporary strings, which last until this call has returned.
  logging::event(logging::Level::Error, kLogTarget, "application panic",
                 {{"message", std::string_view(message)},
                  {"panic", true},
                  {"location", std::string_view(info.location ? *info.location : std::string("unknown"))},
                  {"backtrace_present", backtrace.has_value()}});

  // The backtrace is moved out here, so the uses above must come first.
  const shared_types::PanicEvent event{info.message, info.location, std::move(backtrace), timestamp};
  if (!app || !app->has_window(kMainWindow)) {
    logging::error(kLogTarget, "❌ Could not get main window to emit panic event");
    return;
  }
  if (auto emitted = app->emit(kPanicEvent, wire::to_text(event)); emitted) {
    logging::error(kLogTarget, "✅ Panic event emitted to frontend");
  } else {
    logging::error(kLogTarget, "Failed to emit panic event to frontend: {}", emitted.error());
  }
}

void setup_panic_hook(const platform::AppHandle& app) {
  PanicHook previous = take_panic_hook();
  // Running the setup twice would make the first hook the second one's previous, and each panic
  // would be reported twice.
  set_panic_hook([weak = app.weak(), previous = std::move(previous)](const PanicInfo& info) {
    std::optional<std::string> backtrace;
    const auto value = env::variable(kBacktraceVariable);
    if (backtrace_requested(value ? value->c_str() : nullptr)) backtrace = capture_backtrace();
    report_panic(weak, info, std::move(backtrace));
    if (previous) previous(info);
  });
  route_terminate_to_panic();
  logging::info(kLogTarget, "Custom panic handler installed");
}

}  // namespace ravlin::panic_handler

#pragma once
// The program's logging facade. Every line has a level and a target (the
// module path, such as "ravlin::git"); the filter decides per target which
// levels pass. Lines go to the console and, when a log file is open, to its
// background writer.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ravlin::logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Whether a line of this level for this target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Writes one line (already formatted) when the filter lets it through.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}

// Writes out every queued line of the log file (if one is open) before
// returning. Safe to call from any thread, also when nothing is installed.
void flush();

}  // namespace ravlin::logging

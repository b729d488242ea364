/*
 * Logs at debug level how long a guard lived, measured on the steady clock, which adjustments of
 * the system time do not affect.
 */
#include "logging/timer.hpp"

#include "logging/log.hpp"
#include "utils/time.hpp"

namespace ravlin::logging {

TimerGuard::TimerGuard(std::string_view name) : name_(name), start_(std::chrono::steady_clock::now()) {}

TimerGuard::~TimerGuard() {
  if (!enabled(Level::Debug, kTimerTarget)) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  debug(kTimerTarget, "\u23F1\uFE0F  [{}] took {}", name_, utils::format_duration(elapsed));
}

}  // namespace ravlin::logging

#pragma once
// Section timer: measures a named section from the guard's creation to the
// end of its scope and logs the elapsed time at debug level
// ("⏱️  [db::init] took 1.5ms").

#include <chrono>
#include <string>
#include <string_view>

namespace ravlin::logging {

// The target of the timer's lines; filter directives name it to show them.
inline constexpr std::string_view kTimerTarget = "ravlin::commands::debug";

class TimerGuard {
 public:
  explicit TimerGuard(std::string_view name);
  ~TimerGuard();
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ravlin::logging

#pragma once
// Section timer: measures a named section from the guard's creation to the
// end of its scope and logs the elapsed time at debug level.

#include <chrono>
#include <string>
#include <string_view>

namespace ravlin::commands::debug {

// A time span in its short readable form: one number in the largest of the
// units s, ms, µs and ns whose whole part is at least 1, with every
// significant decimal down to the nanosecond and no trailing zeros
// ("2.5s", "12.034ms", "850µs", "640ns", "0ns").
std::string format_duration(std::chrono::nanoseconds elapsed);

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

}  // namespace ravlin::commands::debug

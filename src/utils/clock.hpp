#pragma once
// Time sources. Code that reads the time or sleeps takes a Clock so tests can
// drive it; production code passes real_clock().

#include <chrono>
#include <mutex>
#include <stop_token>

namespace ravlin::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
  // Sleeps for `d` unless a stop is requested first; answers whether the
  // whole time passed without one.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const {
    if (stop.stop_requested()) return false;
    sleep_for(d);
    return !stop.stop_requested();
  }
};

const Clock& real_clock();

// A clock that moves only when told to; sleeping advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : system_(start) {}
  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  using Clock::sleep_for;
  void advance(std::chrono::nanoseconds d);
  void set_system(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point system_;
  std::chrono::nanoseconds steady_offset_{0};
};

}  // namespace ravlin::utils

/*
 * Implements two time sources: one reads the system's clocks and blocks the thread, the other
 * keeps its readings under a mutex and moves them on request.
 */
#include "utils/clock.hpp"

#include <condition_variable>
#include <thread>

namespace ravlin::utils {

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
  // The predicate is the stop itself, so wait_for returns true exactly when a stop was requested:
  // with 50 ms asked and a stop after 10 ms, this wakes early and answers false. The mutex guards
  // no data; the wait merely requires one.
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    return !woken.wait_for(lock, stop, d, [&] { return stop.stop_requested(); });
  }
};
}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point{} + steady_offset_;
}

// advance locks mu_, which is not recursive, so this must not be called with the lock held.
void ManualClock::sleep_for(std::chrono::nanoseconds d) const { const_cast<ManualClock*>(this)->advance(d); }

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_offset_ += d;
}

// The steady reading stays put, so measured intervals do not see the jump.
void ManualClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

}  // namespace ravlin::utils

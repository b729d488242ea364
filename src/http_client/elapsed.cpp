#include "http_client/elapsed.hpp"

#include <fmt/format.h>

namespace ravlin::http_client {

std::string format_elapsed(std::chrono::steady_clock::time_point start, const utils::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Measured again: the seconds text carries the time up to this moment.
  const std::chrono::duration<double> seconds = clock.steady_now() - start;
  return fmt::format("{:.2f}s", seconds.count());
}

}  // namespace ravlin::http_client

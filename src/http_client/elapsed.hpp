#pragma once
// The elapsed-time text of the HTTP log lines.

#include <chrono>
#include <string>

#include "utils/clock.hpp"

namespace ravlin::http_client {

// Time since `start` on the clock's monotonic time: whole milliseconds as
// "{n}ms" below one second ("0ms", "999ms"), otherwise seconds with two
// decimals, rounded, as "{s}s" ("1.00s", "61.50s"). No unit above seconds.
std::string format_elapsed(std::chrono::steady_clock::time_point start,
                           const utils::Clock& clock = utils::real_clock());

}  // namespace ravlin::http_client

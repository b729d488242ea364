#pragma once
// Time stamps and spans as text.

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/clock.hpp"

namespace ravlin::utils {

// The instant in UTC as RFC 3339 text with the offset written "+00:00" and
// the fraction of a second in 3, 6 or 9 digits, the fewest that show it
// exactly (none when it is zero): "2024-05-01T12:00:00.250+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The instant in the machine's local time zone, formatted with strftime's
// conversions ("%Y-%m-%d %H:%M:%S").
std::string local_time_text(std::chrono::system_clock::time_point t, const char* format);

// A time span in its short readable form: one number in the largest of the
// units s, ms, µs and ns whose whole part is at least 1, with every
// significant decimal down to the nanosecond and no trailing zeros
// ("2.5s", "12.034ms", "850µs", "640ns", "0ns").
std::string format_duration(std::chrono::nanoseconds elapsed);

// The second an agent run started and the clock it is timed with. Its
// progress events and run-record entries carry `timestamp_ms()`: the whole
// seconds since the start's second times 1000 plus the milliseconds of the
// current second (not the true time elapsed: a run that started at 0.9 s
// stamps 1.1 s as 1100).
struct RunStart {
  std::int64_t unix_secs = 0;
  const Clock* clock = &real_clock();

  static RunStart now(const Clock& clock = real_clock());
  std::int64_t timestamp_ms() const;
};

}  // namespace ravlin::utils

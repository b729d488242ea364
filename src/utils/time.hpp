#pragma once
// Time stamps and spans as text.

#include <chrono>
#include <string>

namespace ravlin::utils {

// The instant in UTC as RFC 3339 text with the offset written "+00:00" and
// the fraction of a second in 3, 6 or 9 digits, the fewest that show it
// exactly (none when it is zero): "2024-05-01T12:00:00.250+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// A time span in its short readable form: one number in the largest of the
// units s, ms, µs and ns whose whole part is at least 1, with every
// significant decimal down to the nanosecond and no trailing zeros
// ("2.5s", "12.034ms", "850µs", "640ns", "0ns").
std::string format_duration(std::chrono::nanoseconds elapsed);

}  // namespace ravlin::utils

/*
 * Checks that time points become RFC 3339 text in UTC and that durations become short text with a
 * single unit, both without rounding.
 */
#include "utils/time.hpp"

#include <gtest/gtest.h>

namespace ravlin::utils {
namespace {

// The fraction has 0, 3, 6 or 9 digits, whichever is the fewest that loses nothing: 1500
// microseconds need six, `.001500`.
TEST(Rfc3339, FewestExactFractionDigitsAndZeroOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2024y / May / 1} + 12h + 3min + 4s;
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  for (const Case& c :
       {Case{0ns, "2024-05-01T12:03:04+00:00"}, Case{250ms, "2024-05-01T12:03:04.250+00:00"},
        Case{1500us, "2024-05-01T12:03:04.001500+00:00"}, Case{7ns, "2024-05-01T12:03:04.000000007+00:00"}}) {
    EXPECT_EQ(rfc3339_utc(base + c.extra), c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // Before the epoch the second is rounded down, so half a second earlier is second 59 plus
  // `.500`.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59.500+00:00");
}

TEST(FormatDuration, UsesTheLargestWholeUnit) {
  using namespace std::chrono_literals;
  // Trailing zeros are dropped, and seconds are the largest unit used: 61 seconds do not turn into
  // minutes.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {2500ms, "2.5s"}, {12034us, "12.034ms"},    {850us, "850\u00B5s"},        {640ns, "640ns"},  {0ns, "0ns"},
      {1s, "1s"},       {1001ns, "1.001\u00B5s"}, {61s + 1ns, "61.000000001s"}, {1500us, "1.5ms"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(format_duration(elapsed), text) << elapsed.count();
}

}  // namespace
}  // namespace ravlin::utils

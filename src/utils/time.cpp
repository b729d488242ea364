/*
 * Turns instants and spans into text and stamps a run's events relative to its start. The UTC and
 * duration forms are computed here with chrono and fmt; the local form relies on os::local_time
 * for the zone. Instants are split by flooring, so the remainder is never negative, even before
 * 1970.
 */
#include "utils/time.hpp"

#include <ctime>

#include <fmt/format.h>

#include "os/sys.hpp"

namespace ravlin::utils {

std::string local_time_text(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm local = os::local_time(secs);
  char text[128];
  // strftime returns 0 when the result does not fit the buffer, and the text is then empty.
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor to whole seconds so that instants before 1970 keep a positive fraction.
  const auto secs = floor<seconds>(ns);
  const auto frac = (ns - secs).count();
  // Floored again, so the time of day stays within 0 to 86399 seconds before 1970 too.
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string format_duration(std::chrono::nanoseconds elapsed) {
  // A negative span counts as zero and ends up as "0ns".
  std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  struct Unit {
    std::uint64_t size;
    const char* suffix;
    int digits;  // decimals that still reach down to the nanosecond
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\u00B5s", 3}};
  for (const Unit& u : kUnits) {
    if (ns < u.size) continue;
    std::string text = fmt::format("{}", ns / u.size);
    if (std::uint64_t rest = ns % u.size; rest != 0) {
      // Padding keeps the leading zeros: 12'034'000 ns is 12 ms with rest 34'000, padded to
      // "034000" and trimmed to "034". The rest is not zero, so the trimming stops at a digit.
      std::string frac = fmt::format("{:0{}}", rest, u.digits);
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.suffix;
  }
  return fmt::format("{}ns", ns);
}

RunStart RunStart::now(const Clock& clock) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch());
  // Only the clock's address is kept: the clock must outlive the RunStart.
  return RunStart{secs.count(), &clock};
}

std::int64_t RunStart::timestamp_ms() const {
  using namespace std::chrono;
  const auto since_epoch = clock->system_now().time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs);
  // This is wall-clock time: if the clock is set back during a run, stamps can fall or turn
  // negative.
  return (secs.count() - unix_secs) * 1000 + millis.count();
}

}  // namespace ravlin::utils

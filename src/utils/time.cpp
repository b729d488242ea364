#include "utils/time.hpp"

#include <fmt/format.h>

namespace ravlin::utils {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor to whole seconds so that instants before 1970 keep a positive fraction.
  const auto secs = floor<seconds>(ns);
  const auto frac = (ns - secs).count();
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

}  // namespace ravlin::utils

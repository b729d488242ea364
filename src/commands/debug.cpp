#include "commands/debug.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace ravlin::commands::debug {

namespace {
constexpr std::string_view kTarget = "ravlin::commands::debug";
}

std::string format_duration(std::chrono::nanoseconds elapsed) {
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
      std::string frac = fmt::format("{:0{}}", rest, u.digits);
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.suffix;
  }
  return fmt::format("{}ns", ns);
}

TimerGuard::TimerGuard(std::string_view name) : name_(name), start_(std::chrono::steady_clock::now()) {}

TimerGuard::~TimerGuard() {
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  logging::debug(kTarget, "\u23F1\uFE0F  [{}] took {}", name_, format_duration(elapsed));
}

}  // namespace ravlin::commands::debug

/*
 * Checks how elapsed times are turned into text, and that a timer living in a scope logs one debug
 * line when the scope is left.
 */
#include <gtest/gtest.h>

#include "commands/debug.hpp"
#include "logging/capture.hpp"

namespace ravlin::commands::debug {
namespace {

using namespace std::chrono_literals;

TEST(TimerGuard, DurationsUseTheLargestWholeUnit) {
  // Seconds are the largest unit, so 61 s plus 1 ns stays in seconds with nine decimals, and
  // trailing zeros go: 1500 us gives 1.5ms.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {2500ms, "2.5s"},          {12034us, "12.034ms"}, {850us, "850\u00B5s"}, {640ns, "640ns"},
      {0ns, "0ns"},              {1s, "1s"},            {1001ns, "1.001\u00B5s"},
      {61s + 1ns, "61.000000001s"}, {1500us, "1.5ms"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(format_duration(elapsed), text) << elapsed.count();
}

TEST(TimerGuard, LogsItsSectionOnEveryExit) {
  logging::LogCapture capture;
  auto section = [](bool fail_early) -> int {
    TimerGuard timer("db::init");
    if (fail_early) return 1;
    return 0;
  };
  section(true);
  section(false);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, logging::Level::Debug);
    EXPECT_EQ(line.target, "ravlin::commands::debug");
    // The measured time varies from run to run, so just the fixed start and the unit's final "s"
    // are compared.
    EXPECT_TRUE(line.message.starts_with("\u23F1\uFE0F  [db::init] took ")) << line.message;
    EXPECT_TRUE(line.message.ends_with("s")) << line.message;
  }
}

}  // namespace
}  // namespace ravlin::commands::debug

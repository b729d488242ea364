#include "commands/debug.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "utils/error.hpp"

namespace ravlin::commands::debug {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, LargestWholeUnitWithEverySignificantDigit) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  } cases[] = {
      {0ns, "0ns"},           {640ns, "640ns"},          {1us, "1\u00B5s"},
      {850us, "850\u00B5s"},  {1500ns, "1.5\u00B5s"},    {12034us, "12.034ms"},
      {1ms + 1ns, "1.000001ms"}, {2500ms, "2.5s"},       {61s, "61s"},
      {1s + 1ns, "1.000000001s"}, {999ns, "999ns"},      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.out) << c.in.count();
}

Result<int> timed_section(bool fail_early) {
  TimerGuard guard("db::init");
  if (fail_early) return fail("stopped");
  return 1;
}

TEST(TimerGuard, LogsTheSectionOnEveryExitPath) {
  logging::LogCapture capture;
  ASSERT_TRUE(timed_section(false));
  ASSERT_FALSE(timed_section(true));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, logging::Level::Debug);
    EXPECT_EQ(line.target, "ravlin::commands::debug");
    EXPECT_TRUE(line.message.starts_with("\u23F1\uFE0F  [db::init] took ")) << line.message;
    EXPECT_TRUE(line.message.ends_with("s")) << line.message;
  }
}

}  // namespace
}  // namespace ravlin::commands::debug

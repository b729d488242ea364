/*
 * Checks that a TimerGuard logs one debug line when its scope ends, by an early return as well as
 * by the last one.
 */
#include "logging/timer.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace ravlin::logging {
namespace {

TEST(TimerGuard, LogsItsSectionOnEveryExit) {
  LogCapture capture;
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
    EXPECT_EQ(line.level, Level::Debug);
    EXPECT_EQ(line.target, "ravlin::commands::debug");
    // The measured time differs from run to run, so only the text around it is compared.
    EXPECT_TRUE(line.message.starts_with("\u23F1\uFE0F  [db::init] took ")) << line.message;
    EXPECT_TRUE(line.message.ends_with("s")) << line.message;
  }
}

}  // namespace
}  // namespace ravlin::logging

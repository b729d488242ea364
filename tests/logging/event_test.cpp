#include "logging/event.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/subscriber.hpp"

namespace ravlin::logging {
namespace {

TEST(DiagnosticEvent, OneLineWithItsFieldsInOrder) {
  EXPECT_EQ(
      event_line("call failed",
                 {{"who", std::string_view("a \"b\" \\c")}, {"delta", std::int64_t{-3}}, {"count", std::uint64_t{7}}}),
      R"(call failed who="a \"b\" \\c" delta=-3 count=7)");
  EXPECT_EQ(event_line("bare", {}), "bare");
  EXPECT_EQ(event_line("flags", {{"panic", true}, {"backtrace_present", false}, {"text", "true"}}),
            R"(flags panic=true backtrace_present=false text="true")");
  LogCapture capture;
  event(Level::Error, "ravlin::x", "failed", {{"code", std::uint64_t{5}}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, Level::Error);
  EXPECT_EQ(capture.lines()[0].target, "ravlin::x");
  EXPECT_EQ(capture.lines()[0].message, "failed code=5");
}

// The subscriber is process-wide: the case runs in a process of its own.
TEST(RecordSink, ReceivesEveryLineAndRefusesASecondSubscriber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::string> seen;
        if (!install_record_sink([&](Level level, std::string_view target, std::string_view message) {
              seen.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
            })) {
          std::_Exit(2);
        }
        trace("ravlin::a", "low {}", 1);
        event(Level::Error, "ravlin::b", "failed", {{"ok", false}});
        if (install(Filter::at(Level::Info), false)) std::_Exit(3);
        if (seen != std::vector<std::string>{"0 ravlin::a low 1", "4 ravlin::b failed ok=false"}) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ravlin::logging

#include "logging/event.hpp"

#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace ravlin::logging {
namespace {

TEST(DiagnosticEvent, OneLineWithItsFieldsInOrder) {
  EXPECT_EQ(event_line("call failed", {{"who", std::string_view("a \"b\" \\c")}, {"delta", std::int64_t{-3}},
                                       {"count", std::uint64_t{7}}}),
            R"(call failed who="a \"b\" \\c" delta=-3 count=7)");
  EXPECT_EQ(event_line("bare", {}), "bare");
  LogCapture capture;
  event(Level::Error, "ravlin::x", "failed", {{"code", std::uint64_t{5}}});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, Level::Error);
  EXPECT_EQ(capture.lines()[0].target, "ravlin::x");
  EXPECT_EQ(capture.lines()[0].message, "failed code=5");
}

}  // namespace
}  // namespace ravlin::logging

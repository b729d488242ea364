// The output-token allocation against a context window: granted whole,
// clamped, or refused, with the margin rule at both sides of 4096.

#include "summarize/token_budgets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "logging/capture.hpp"

namespace ravlin::summarize::token_budgets {
namespace {

// A prompt of exactly `tokens` counted input tokens.
// (" word" is one token.)
std::string prompt_of(std::uint32_t tokens) {
  std::string text = "word";
  for (std::uint32_t i = 1; i < tokens; ++i) text += " word";
  EXPECT_EQ(count_input_tokens(text), tokens);
  return text;
}

TEST(TokenBudgets, AllocationTable) {
  struct Case {
    std::uint32_t input, requested, window;
    TokenAllocation expected;
    const char* warning;  // beginning of the warning, or nullptr for none
  };
  const Case cases[] = {
      // Window 8192: margin 512. 1000 + 2000 + 512 fits.
      {1000, 2000, 8192, {2000, 3512}, nullptr},
      // Exactly the window: still granted whole.
      {5680, 2000, 8192, {2000, 8192}, nullptr},
      // One token more: clamped to the room after input and margin.
      {5681,
       2000,
       8192,
       {1999, 8192},
       "Token allocation clamped. input=5681 requested_output=2000 clamped_output=1999"},
      // Room of exactly 128 is still meaningful.
      {7552, 2000, 8192, {128, 8192}, "Token allocation clamped."},
      // Room of 127 is none.
      {7553,
       2000,
       8192,
       {0, 8192},
       "Prompt exceeds context window without enough room for meaningful completion. "
       "input=7553 available_output=127 min_output=128 ctx=8192"},
      // Input beyond the window: no room at all, nothing wraps.
      {9000, 2000, 8192, {0, 8192}, "Prompt exceeds context window"},
      // Window 4096 takes the fixed margin of 256 (a sixteenth would be 256 too);
      // 4000 uses 256 as well, where a sixteenth would be 250.
      {1000, 2840, 4096, {2840, 4096}, nullptr},
      {1000, 2745, 4000, {2744, 4000}, "Token allocation clamped."},
      // A request near the 32-bit maximum saturates instead of wrapping.
      {10, 4294967295u, 131072, {131072 - 10 - 8192, 131072}, "Token allocation clamped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " " << c.requested << " " << c.window);
    logging::LogCapture capture;
    EXPECT_EQ(compute_token_allocation(prompt_of(c.input), c.requested, c.window), c.expected);
    auto lines = capture.messages("ravlin::summarize::token_budgets");
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.warning)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace ravlin::summarize::token_budgets

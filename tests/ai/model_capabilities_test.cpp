/*
 * Runs a table of model names through capabilities_for_model() and compares the output cap, the
 * context window and the reasoning flag, then tries the reasoning rule alone on short names.
 */
#include "ai/model_capabilities.hpp"

#include <gtest/gtest.h>

namespace ravlin::ai::model_capabilities {
namespace {

TEST(ModelCapabilities, NamesGiveCapsWindowsAndReasoning) {
  struct Case {
    std::string model;
    std::optional<std::uint32_t> cap;
    std::uint32_t window;
    bool reasoning;
  };
  // The rules work apart from each other. "OpenAI/gpt-5" keeps its prefix: the window test still
  // finds the family inside the name and gives 32768, but the name no longer starts with it, so it
  // is not a reasoning model. "openai/" is reduced to nothing and gets what "" gets.
  const std::vector<Case> cases = {
      {"openai/gpt-4o-mini", 16384, 16384, false},   {"gpt-4o", 16384, 16384, false},
      {"gpt-4o2", std::nullopt, 16384, false},       // only "gpt-4o" and "gpt-4o-..." are capped
      {"OpenAI/gpt-5", std::nullopt, 32768, false},  // the prefix is dropped only in lower case
      {"openai/gpt-5.1", std::nullopt, 32768, true}, {"gpt-5.1", std::nullopt, 32768, true},
      {"flash", std::nullopt, 32768, true},          {"FLASH", std::nullopt, 32768, true},
      {"gpt-4", std::nullopt, 131072, false},        {"llama3.1", std::nullopt, 16384, false},
      {"deepseek-r1", std::nullopt, 131072, false},  {"", std::nullopt, 131072, false},
      {"o3-mini", std::nullopt, 32768, true},        {"phi-4", std::nullopt, 131072, false},
      {"gpt-oss-120b", std::nullopt, 32768, true},   {"anthropic/claude-sonnet-4", std::nullopt, 32768, false},
      {"openai/", std::nullopt, 131072, false},      {"qwen2.5-coder", std::nullopt, 16384, false},
      {"myo3model", std::nullopt, 32768, false},  // the window is a substring test, reasoning a prefix test
  };
  for (const auto& c : cases) {
    const ModelCapabilities caps = capabilities_for_model(c.model);
    EXPECT_EQ(caps.max_output_tokens, c.cap) << c.model;
    EXPECT_EQ(caps.context_window, c.window) << c.model;
    EXPECT_EQ(caps.is_reasoning_model, c.reasoning) << c.model;
    // Temperature has no column of its own because it is the exact opposite of reasoning.
    EXPECT_EQ(caps.supports_temperature, !c.reasoning) << c.model;
  }
  // The letter alone is not enough; "o1" shows that more has to follow it.
  EXPECT_FALSE(is_reasoning_model_for_normalized_model("o"));
  EXPECT_TRUE(is_reasoning_model_for_normalized_model("o1"));
}

}  // namespace
}  // namespace ravlin::ai::model_capabilities

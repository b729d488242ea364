/*
 * Holds the compiled-in model defaults from get() to literal values, then feeds hand-built JSON to
 * parse() to show that a provider or model left out is an error naming the field.
 */
#include "ai/defaults.hpp"

#include <gtest/gtest.h>

namespace ravlin::ai::defaults {
namespace {

TEST(AiDefaults, TheCompiledInDocumentGivesEachProvidersModels) {
  const ProviderDefaults& p = get().providers;
  EXPECT_EQ(p.ravlin, (ProviderModelDefaults{"auto", "flash"}));
  EXPECT_EQ(p.openrouter, (ProviderModelDefaults{"~anthropic/claude-sonnet-latest", "openai/gpt-oss-120b"}));
  EXPECT_EQ(p.openai, (ProviderModelDefaults{"gpt-5.6-terra", "gpt-5.6-luna"}));
  for (const auto* empty : {&p.ollama, &p.openai_compatible, &p.claude, &p.codex, &p.opencode}) {
    EXPECT_EQ(*empty, (ProviderModelDefaults{"", ""}));
  }
  // Addresses are compared, not values: both calls must return a reference to one and the same
  // object.
  EXPECT_EQ(&get(), &get());
}

TEST(AiDefaults, EveryProviderAndBothModelsAreRequired) {
  const std::string models = R"({"evolveModel": "", "summaryModel": ""})";
  // Writes seven providers and leaves `opencode` to the caller, whose text brings its own leading
  // comma. An empty tail therefore still gives well-formed JSON, and the failure below is about
  // the field, not the syntax.
  auto document = [&](std::string_view last) {
    return std::string(R"({"$comment": "x", "providers": {"ravlin": )") + models + ", \"openrouter\": " + models +
           ", \"openai\": " + models + ", \"ollama\": " + models + ", \"openai_compatible\": " + models +
           ", \"claude\": " + models + ", \"codex\": " + models + std::string(last) + "}}";
  };
  EXPECT_TRUE(parse(document(R"(, "opencode": {"evolveModel": "a", "summaryModel": "b", "requiresModel": true})")));
  auto missing_provider = parse(document(""));
  ASSERT_FALSE(missing_provider);
  EXPECT_NE(missing_provider.error().message().find("missing field `opencode`"), std::string::npos);
  auto missing_model = parse(document(R"(, "opencode": {"evolveModel": "a"})"));
  ASSERT_FALSE(missing_model);
  EXPECT_NE(missing_model.error().message().find("missing field `summaryModel`"), std::string::npos);
}

}  // namespace
}  // namespace ravlin::ai::defaults

#include "ai/provider_errors.hpp"

#include <gtest/gtest.h>

#include "ai/chat_completions.hpp"

namespace ravlin::ai::provider_errors {
namespace {

using chat_completions::ApiError;
using chat_completions::UnreadableReply;

Error api(std::string message, std::optional<std::string> code, std::optional<std::string> type = std::nullopt) {
  return Error(message).with_payload(ApiError{message, std::move(type), std::nullopt, std::move(code)});
}
Error unreadable(std::string body) { return Error("failed to read the reply").with_payload(UnreadableReply{body}); }

TEST(ProviderErrors, FailuresAreClassifiedWithTheServersWords) {
  struct Case {
    Error error;
    std::optional<std::pair<std::uint16_t, std::string>> expected;
    std::string_view sentence;
  };
  const std::vector<Case> cases = {
      {api("slow down", "rate_limit_exceeded"), std::pair<std::uint16_t, std::string>{429, "slow down"},
       "Too many requests. Please wait a moment and try again."},
      {api("Incorrect API key provided", std::nullopt), std::pair<std::uint16_t, std::string>{401, "Incorrect API key provided"},
       "Please make sure you've entered a valid API key in Settings."},
      {api("api key has no quota", "insufficient_quota"), std::pair<std::uint16_t, std::string>{402, "api key has no quota"},
       "Your API account may be out of credits or has hit its billing limit. Please check your provider's billing "
       "page."},
      {api("limit", "billing_hard_limit_reached"), std::pair<std::uint16_t, std::string>{402, "limit"}, ""},
      {api("bad", "invalid_api_key"), std::pair<std::uint16_t, std::string>{401, "bad"}, ""},
      {api("context too long", "context_length_exceeded"), std::pair<std::uint16_t, std::string>{500, "context too long"},
       "The AI provider is experiencing issues. Please try again in a moment."},
      {unreadable(R"({"error": {"message": "model not found", "code": 404}})"),
       std::pair<std::uint16_t, std::string>{404, "model not found"},
       "Something went wrong with the AI request. Please try again."},
      {unreadable(R"({"error": {"code": "503"}})"), std::pair<std::uint16_t, std::string>{503, "Unknown provider error"},
       "The AI provider is experiencing issues. Please try again in a moment."},
      {unreadable(R"({"error": {"message": "x", "code": "+429"}})"), std::pair<std::uint16_t, std::string>{429, "x"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": "-5"}})"), std::pair<std::uint16_t, std::string>{0, "x"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": "99999999999999999999999"}})"),
       std::pair<std::uint16_t, std::string>{0, "x"}, ""},
      {unreadable(R"({"error": {"message": "x", "code": 65937}})"), std::pair<std::uint16_t, std::string>{401, "x"}, ""},
      {unreadable(R"({"error": {"message": "virtual key expected", "code": 500}})"),
       std::pair<std::uint16_t, std::string>{401, "virtual key expected"}, ""},
      {unreadable(R"({"error": {"message": 7, "code": true}})"),
       std::pair<std::uint16_t, std::string>{0, "Unknown provider error"}, ""},
      {unreadable("Bad Gateway"), std::nullopt, ""},
      {unreadable(R"({"message": "no error member"})"), std::nullopt, ""},
      {Error("Couldn't connect to server"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = classify_openai_error(c.error);
    EXPECT_EQ(got, c.expected) << c.error.message();
    if (got && !c.sentence.empty()) {
      EXPECT_EQ(friendly_provider_error(got->first), c.sentence) << c.error.message();
    }
  }
}

TEST(ProviderErrors, OnlyServerErrorsAreCorrectedForKeyProblems) {
  struct Case {
    std::uint16_t status;
    std::string_view message;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {500, "Authentication Error, no api key passed", 401},
      {503, "LiteLLM Virtual Key expected", 401},
      {502, "Invalid API Key", 401},
      {500, "key expected to start with 'sk-'", 401},
      {500, "key expected to start with \"sk-\"", 401},
      {500, "upstream timed out", 500},
      {429, "api key rate limited", 429},
      {499, "api key", 499},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_provider_status(c.status, c.message), c.expected) << c.message;
}

TEST(ProviderErrors, SentencesPerStatus) {
  EXPECT_EQ(friendly_provider_error(403), "Please make sure you've entered a valid API key in Settings.");
  EXPECT_EQ(friendly_provider_error(599), "The AI provider is experiencing issues. Please try again in a moment.");
  EXPECT_EQ(friendly_provider_error(600), "Something went wrong with the AI request. Please try again.");
  EXPECT_EQ(friendly_provider_error(400), "Something went wrong with the AI request. Please try again.");
}

}  // namespace
}  // namespace ravlin::ai::provider_errors

// The failure of an agent's model call: its text and the sentence the user
// is shown.
#include "ai/providers/provider.hpp"

#include <gtest/gtest.h>

#include "ai/chat_completions.hpp"

namespace ravlin::ai::providers {
namespace {

TEST(ProviderError, DisplayAndUserMessages) {
  struct Case {
    ProviderError error;
    std::string display;
    std::string user;
  };
  const std::string context_sentence =
      "The AI provider rejected the request because the configured max output tokens exceed the model's context "
      "window. Lower Max output tokens in Settings or switch to a model with a larger context window.";
  const std::string connection_sentence =
      "Something went wrong connecting to the AI provider. Please check your connection and try again.";
  const std::vector<Case> cases = {
      {ProviderError::http(429, "slow down"), "http error 429 Too Many Requests: slow down",
       "Too many requests. Please wait a moment and try again."},
      {ProviderError::http(400, "This model's maximum context length is 8192 tokens. However, you requested 9000"),
       "http error 400 Bad Request: This model's maximum context length is 8192 tokens. However, you requested 9000",
       context_sentence},
      {ProviderError::http(400, "Context window exceeded: MAX_TOKENS too large"), "", context_sentence},
      {ProviderError::http(400, "bad request"), "", "Something went wrong with the AI request. Please try again."},
      {ProviderError::http(500, "the context is gone"), "",
       "The AI provider is experiencing issues. Please try again in a moment."},
      {ProviderError::streaming_unsupported("no streams"), "streaming unsupported: no streams",
       "The AI provider rejected the streaming request. Disable 'Streaming evolve' in Developer settings and try "
       "again."},
      {ProviderError::other(Error("No OpenAI API key found. Please add your API key in Settings to get started.")),
       "No OpenAI API key found. Please add your API key in Settings to get started.",
       "No OpenAI API key found. Please add your API key in Settings to get started."},
      {ProviderError::other(Error("Could not resolve: No host here").add_context("request failed")), "request failed",
       "request failed: Could not resolve: No host here"},
      {ProviderError::other(Error("Couldn't connect to server")), "Couldn't connect to server", connection_sentence},
      {ProviderError::other(Error("api key missing")), "", connection_sentence},
      // A reply came back: the connection was not the problem.
      {ProviderError::http(404, "404 page not found", false), "http error 404 Not Found: 404 page not found",
       "The AI provider's address answered 404 Not Found. Please check the base URL in Settings."},
      {ProviderError::http(404, "model not found"), "",
       "Something went wrong with the AI request. Please try again."},
      {ProviderError::http(403, "<html>Forbidden</html>", false), "",
       "Please make sure you've entered a valid API key in Settings."},
      {ProviderError::other(Error("failed to read the reply: expected value at line 1 column 1")
                                .with_payload(chat_completions::UnreadableReply{"<html>", 200})),
       "failed to read the reply: expected value at line 1 column 1",
       "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try again."},
  };
  for (const auto& c : cases) {
    if (!c.display.empty()) {
      EXPECT_EQ(c.error.display(), c.display);
    }
    EXPECT_EQ(c.error.user_message(), c.user) << c.error.display();
  }
}

}  // namespace
}  // namespace ravlin::ai::providers

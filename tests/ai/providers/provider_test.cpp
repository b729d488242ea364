// The failure of an agent's model call: its text (the error's top-level
// message), its kind and the sentence the user is shown.
#include "ai/providers/provider.hpp"

#include <gtest/gtest.h>

#include "ai/chat_completions.hpp"

namespace ravlin::ai::providers {
namespace {

TEST(ProviderError, DisplayAndUserMessages) {
  struct Case {
    Error error;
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
      {Error("No OpenAI API key found. Please add your API key in Settings to get started."),
       "No OpenAI API key found. Please add your API key in Settings to get started.",
       "No OpenAI API key found. Please add your API key in Settings to get started."},
      {Error("Could not resolve: No host here").add_context("request failed"), "request failed",
       "request failed: Could not resolve: No host here"},
      {Error("Couldn't connect to server"), "Couldn't connect to server", connection_sentence},
      {Error("api key missing"), "", connection_sentence},
      // A reply came back: the connection was not the problem.
      {ProviderError::http(404, "404 page not found", false), "http error 404 Not Found: 404 page not found",
       "The AI provider's address answered 404 Not Found. Please check the base URL in Settings."},
      {ProviderError::http(404, "model not found"), "", "Something went wrong with the AI request. Please try again."},
      {ProviderError::http(403, "<html>Forbidden</html>", false), "",
       "Please make sure you've entered a valid API key in Settings."},
      {Error("failed to read the reply: expected value at line 1 column 1")
           .with_payload(chat_completions::UnreadableReply{"<html>", 200}),
       "failed to read the reply: expected value at line 1 column 1",
       "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try again."},
  };
  for (const auto& c : cases) {
    if (!c.display.empty()) {
      EXPECT_EQ(c.error.message(), c.display);
    }
    EXPECT_EQ(ProviderError::user_message(c.error), c.user) << c.error.message();
  }
}

// The kind of a failed call travels as the error's payload, through copies
// and added context; an error without either payload is Other.
TEST(ProviderError, TheKindIsThePayload) {
  const Error http = ProviderError::http(502, "bad gateway", false, "http://127.0.0.1:9/v1");
  ASSERT_NE(http.payload<ProviderError::Http>(), nullptr);
  EXPECT_EQ(*http.payload<ProviderError::Http>(),
            (ProviderError::Http{502, "bad gateway", false, "http://127.0.0.1:9/v1"}));
  EXPECT_FALSE(ProviderError::is_other(http));
  EXPECT_EQ(http, ProviderError::http(502, "bad gateway", false, "http://127.0.0.1:9/v1"));
  EXPECT_NE(http, ProviderError::http(502, "bad gateway", false, "http://127.0.0.1:10/v1"));

  const Error refused = Error(ProviderError::streaming_unsupported("no")).add_context("calling the model");
  EXPECT_NE(refused.payload<ProviderError::StreamingUnsupported>(), nullptr);
  EXPECT_FALSE(ProviderError::is_other(refused));
  EXPECT_TRUE(ProviderError::is_other(Error("connection reset").add_context("request failed")));
}

}  // namespace
}  // namespace ravlin::ai::providers

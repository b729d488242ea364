/*
 * Checks, mostly with tables of inputs and exact outputs, how streamed `think` arguments are
 * decoded into thought text, how provider errors become a display text and a sentence for the
 * user, and how tool calls are announced to a sink. The extractor keeps state from push to push,
 * so each of its cases starts a fresh one and feeds the pieces in order. The error cases are
 * independent of each other and call two const views of the same value.
 */
#include "evolve/providers/provider.hpp"

#include <gtest/gtest.h>

#include "ai/chat_completions.hpp"

namespace ravlin::evolve::providers {
namespace {

using State = ThoughtExtractor::State;

// Each case: the pieces of a `think` call's arguments and what each push
// yields.
TEST(ThoughtExtractor, DecodesTheThoughtAcrossPieces) {
  // `yields` holds one entry per piece, so an empty string means that push gave nothing yet. The
  // pieces are mostly raw literals, so their backslashes reach the extractor as JSON escapes.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> yields;
    // State after the last push: SeekingKey if the key never came, InValue if the closing quote is
    // still missing, otherwise Done.
    State end;
  };
  const std::vector<Case> cases = {
      {"key split inside the word", {R"({"tho)", R"(ught": "a\nb)", R"("})"}, {"", "a\nb", ""}, State::Done},
      {"escaped quote", {R"({"thought":"say \"hi\"", "category":"x"})"}, {"say \"hi\""}, State::Done},
      {"backslash at the end of a piece", {R"({"thought":"a\)", R"(tb"})"}, {"a", "\tb"}, State::Done},
      {"escapes", {R"({"thought":"\/\\\r\b\f\q"})"}, {"/\\\rq"}, State::Done},
      {"value before the real key", {R"({"category":"thought", "thought": "real"})"}, {"real"}, State::Done},
      {"surrogate pair split after its first half", {R"({"thought":"\ud83d)", R"(\ude00!"})"}, {"", "\U0001F600!"},
       State::Done},
      {"high half split inside the second escape", {R"({"thought":"\ud83d\u)", R"(de00"})"}, {"", "\U0001F600"},
       State::Done},
      {"escape waiting for its digits", {R"({"thought":"x\u00)", R"(e9y"})"}, {"x", "\u00e9y"}, State::Done},
      {"lone low half and bad digits are dropped", {R"({"thought":"a\udc00b\uzzzzc"})"}, {"abc"}, State::Done},
      {"high half without its low half", {R"({"thought":"a\ud83d\u0041"})"}, {"aA"}, State::Done},
      {"high half followed by text", {R"({"thought":"a\ud83dbcdefg"})"}, {"abcdefg"}, State::Done},
      {"white space around the colon", {"{\"thought\"\u3000\n:  \t", R"("ok"})"}, {"", "ok"}, State::Done},
      {"later pieces are ignored", {R"({"thought":"one"})", R"(, "thought":"two")"}, {"one", ""}, State::Done},
      {"no key", {R"({"category":"plan",)", R"( "other": 1})"}, {"", ""}, State::SeekingKey},
      {"value still open", {R"({"thought": "abc)"}, {"abc"}, State::InValue},
      {"multi-byte text", {"{\"thought\":\"d\u00e9j\u00e0 vu\"}"}, {"d\u00e9j\u00e0 vu"}, State::Done},
      // A malformed escape is six characters long, whatever their width.
      {"bad digits of three bytes each", {"{\"thought\":\"a\\u\u20ac\u20acxyz\"}"}, {"az"}, State::Done},
      {"bad digits of two bytes each", {"{\"thought\":\"a\\u\u00e9\u00e9\u00e9\u00e9bc\"}"}, {"abc"}, State::Done},
      {"bad digits completed in the next piece", {"{\"thought\":\"a\\u\u20acx", "yz!\"}"}, {"a", "!"},
       State::Done},
  };
  for (const auto& c : cases) {
    ThoughtExtractor extractor;
    std::vector<std::string> yields;
    for (const auto& piece : c.pieces) yields.push_back(extractor.push(piece));
    // Comparing piece by piece also checks when text is released; comparing only the joined text
    // would miss output that comes too late.
    EXPECT_EQ(yields, c.yields) << c.name;
    EXPECT_EQ(extractor.state(), c.end) << c.name;
  }
}

// The tail kept while searching for the key never splits a character, and a
// key split right after many bytes is still found.
TEST(ThoughtExtractor, TheKeyIsFoundAfterLongPrefixes) {
  ThoughtExtractor extractor;
  // The piece ends in an opening quote and `tho`, which must survive until the next push. The five
  // two-byte characters just before them are where a tail cut by byte count could land in the
  // middle of a character.
  EXPECT_EQ(extractor.push(std::string(100, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9 \"tho"), "");
  // This piece does not hold the whole key, so a match needs the bytes kept from the push before.
  EXPECT_EQ(extractor.push("ught\": \"found\""), "found");
}

TEST(ProviderError, DisplayAndUserMessages) {
  struct Case {
    ProviderError error;
    // Left empty where only the user sentence matters; the loop then skips the display check.
    std::string display;
    std::string user;
  };
  // Expected only for status 400 with a text about the context window. The 500 case also mentions
  // "context" but gets the server-trouble sentence, so the status counts too.
  const std::string context_sentence =
      "The AI provider rejected the request because the configured max output tokens exceed the model's context "
      "window. Lower Max output tokens in Settings or switch to a model with a larger context window.";
  const std::string connection_sentence =
      "Something went wrong connecting to the AI provider. Please check your connection and try again.";
  // With added context, the display shows only the outermost text ("request failed") while the
  // user message gives the whole chain. The third argument of `http` changes the outcome of a 404:
  // with false the user is sent to the base URL setting, without it the general sentence appears.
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
                                .with_payload(ai::chat_completions::UnreadableReply{"<html>", 200})),
       "failed to read the reply: expected value at line 1 column 1",
       "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try again."},
  };
  for (const auto& c : cases) {
    if (!c.display.empty()) {
      EXPECT_EQ(c.error.display(), c.display);
    }
    // The cases have no names, so the error's display text identifies the one that failed.
    EXPECT_EQ(c.error.user_message(), c.user) << c.error.display();
  }
}

TEST(AnnounceToolCall, LabelsGoToTheSinkAndThinkStaysQuiet) {
  std::vector<std::optional<std::string>> seen;
  // The sink writes into `seen` by reference, so `seen` must outlive each call made with it.
  const DeltaSink sink = [&](std::optional<std::string> d) { seen.push_back(std::move(d)); };
  announce_tool_call(sink, "think");
  EXPECT_TRUE(seen.empty());
  announce_tool_call(sink, "read_file");
  // `read_` is only the beginning of a known tool name. It gets the generic label with the raw
  // name, which shows that a partial name does not pick the label of `read_file`.
  announce_tool_call(sink, "read_");
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"\n\u2192 Reading file...\n", "\n\u2192 Using read_ tool...\n"}));
}

}  // namespace
}  // namespace ravlin::evolve::providers

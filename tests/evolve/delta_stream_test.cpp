/*
 * Tests how a model's streamed output becomes the pieces of text a user sees. DeltaStream takes
 * text, tool calls and argument pieces, and passes what is to be shown to a sink, with an empty
 * optional for a restart. A tool such as read_file appears as a label, while a think call shows
 * its thought, which ThoughtExtractor decodes from JSON arguments that may break off inside a key
 * or an escape. The tests go from the extractor alone to the label function, then to the stream,
 * and last to two providers fed by scripted local servers.
 */
#include "evolve/delta_stream.hpp"

#include <gtest/gtest.h>

#include "ai/providers/ollama.hpp"
#include "ai/providers/openai.hpp"
#include "evolve/tools/tool_table.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve {
namespace {

using State = ThoughtExtractor::State;

// Each case: the pieces of a `think` call's arguments and what each push
// yields.
TEST(ThoughtExtractor, DecodesTheThoughtAcrossPieces) {
  // yields holds one string per piece, empty where a push has nothing to give yet, and end is the
  // state after the last piece.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> yields;
    State end;
  };
  // An escape that is cut off is held back until the rest arrives, while the text before it goes
  // out at once. A surrogate pair is joined into one character: d83d and de00 give 0x10000 + 0x3d
  // * 0x400 + 0x200 = 0x1f600. Halves without a partner, u escapes with bad digits and the b and f
  // escapes vanish, while an unknown escape such as q keeps its letter. A quoted thought that is
  // itself a value, with no colon after it, is passed over and the search goes on.
  const std::vector<Case> cases = {
      {"key split inside the word", {R"({"tho)", R"(ught": "a\nb)", R"("})"}, {"", "a\nb", ""}, State::Done},
      {"escaped quote", {R"({"thought":"say \"hi\"", "category":"x"})"}, {"say \"hi\""}, State::Done},
      {"backslash at the end of a piece", {R"({"thought":"a\)", R"(tb"})"}, {"a", "\tb"}, State::Done},
      {"escapes", {R"({"thought":"\/\\\r\b\f\q"})"}, {"/\\\rq"}, State::Done},
      {"value before the real key", {R"({"category":"thought", "thought": "real"})"}, {"real"}, State::Done},
      {"surrogate pair split after its first half",
       {R"({"thought":"\ud83d)", R"(\ude00!"})"},
       {"", "\U0001F600!"},
       State::Done},
      {"high half split inside the second escape",
       {R"({"thought":"\ud83d\u)", R"(de00"})"},
       {"", "\U0001F600"},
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
      {"bad digits completed in the next piece", {"{\"thought\":\"a\\u\u20acx", "yz!\"}"}, {"a", "!"}, State::Done},
  };
  for (const auto& c : cases) {
    // Each case needs a new extractor, because one that has reached Done yields nothing more.
    ThoughtExtractor extractor;
    std::vector<std::string> yields;
    for (const auto& piece : c.pieces) yields.push_back(extractor.push(piece));
    EXPECT_EQ(yields, c.yields) << c.name;
    EXPECT_EQ(extractor.state(), c.end) << c.name;
  }
}

// The tail kept while searching for the key never splits a character, and a
// key split right after many bytes is still found.
TEST(ThoughtExtractor, TheKeyIsFoundAfterLongPrefixes) {
  ThoughtExtractor extractor;
  // This push is 115 bytes long, and its last four open the key. The two-byte characters shortly
  // before them mean that a tail measured in bytes alone could start inside one.
  EXPECT_EQ(extractor.push(std::string(100, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9 \"tho"), "");
  EXPECT_EQ(extractor.push("ught\": \"found\""), "found");
}

TEST(AnnounceToolCall, LabelsGoToTheSinkAndThinkStaysQuiet) {
  std::vector<std::optional<std::string>> seen;
  const DeltaSink sink = [&](std::optional<std::string> d) { seen.push_back(std::move(d)); };
  // No label is sent here, since a think call is shown through its thought instead.
  announce_tool_call(sink, tools::tool_action_label, "think");
  EXPECT_TRUE(seen.empty());
  announce_tool_call(sink, tools::tool_action_label, "read_file");
  // A name without a label of its own, such as the first part of one still streaming, gets the
  // general wording with the name as it stands.
  announce_tool_call(sink, tools::tool_action_label, "read_");
  EXPECT_EQ(seen,
            (std::vector<std::optional<std::string>>{"\n\u2192 Reading file...\n", "\n\u2192 Using read_ tool...\n"}));
}

// What a streamed call reports, as the user is shown it.
TEST(DeltaStream, ReportsBecomeWhatTheUserSees) {
  using Shown = std::vector<std::optional<std::string>>;
  // Whole argument objects, handed over by address when a call comes in one go. A lambda in the
  // cases refers to them, so they have to outlive the loop that runs it.
  const wire::Value thought{{"thought", "look first"}};
  const wire::Value not_a_text{{"thought", 7}};
  const wire::Value path{{"path", "a"}};
  struct Case {
    std::string name;
    std::function<void(DeltaStream&)> report;
    Shown shown;
  };
  const std::vector<Case> cases = {
      {"pieces of calls as they stream",
       [](DeltaStream& s) {
         s.text("Let me ");
         s.text("look.");
         // A null pointer stands for arguments that are still to come through arguments().
         s.tool_call("read_", nullptr);
         // The label is already out under the name read_, so neither the full name nor the
         // arguments add anything.
         s.arguments(0, "read_file", R"({"path":"flake.nix"})");
         s.tool_call("think", nullptr);
         // The index ties the pieces of one call together. This first piece ends inside the key
         // and shows nothing; the next two show their part of the thought as soon as they arrive.
         s.arguments(1, "think", R"({"thou)");
         s.arguments(1, "think", R"(ght":"plan )");
         s.arguments(1, "think", R"(it\nnow"})");
         s.tool_call("done", nullptr);
         s.arguments(3, "done", "{}");
       },
       Shown{"Let me ", "look.", "\n\u2192 Using read_ tool...\n", "plan ", "it\nnow", "\n\u2192 Finishing up...\n"}},
      {"whole calls",
       [&](DeltaStream& s) {
         s.text("Hel");
         s.text("lo");
         // With the arguments at hand, the thought is shown at once and whole.
         s.tool_call("think", &thought);
         // The number 7 is not a string, so this call shows nothing.
         s.tool_call("think", &not_a_text);
         s.tool_call("read_file", &path);
       },
       Shown{"Hel", "lo", "look first", "\n\u2192 Reading file...\n"}},
      {"a restart forgets the thoughts begun",
       [](DeltaStream& s) {
         s.arguments(0, "think", R"({"thought":"x"})");
         // The sink receives an empty optional, seen as the nullopt between x and y. The next
         // arguments reuse index 0, and if the finished extraction were kept, y would be ignored
         // as a later piece.
         s.restart();
         s.arguments(0, "think", R"({"thought":"y"})");
       },
       Shown{"x", std::nullopt, "y"}},
  };
  for (const auto& c : cases) {
    // Declared before the stream, whose sink writes into it by reference, so that it is destroyed
    // after the stream.
    Shown shown;
    DeltaStream stream([&](std::optional<std::string> d) { shown.push_back(std::move(d)); }, tools::tool_action_label);
    c.report(stream);
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

// A streamed answer from a server on 127.0.0.1, through a provider, as the
// user is shown it.
TEST(DeltaStream, AStreamedAnswerAsShown) {
  testing::ScopedEnv env;
  // Keeps variables set on the machine from influencing the test.
  env.unset_all({"RAVLIN_RECORD_COMPLETIONS", "RAVLIN_COMPLETION_LOG_DIR", "RAVLIN_APP_DATA_DIR"});
  testing::TempDir tmp;
  // Wraps one delta in a server-sent event; the blank line at the end closes the event.
  auto event = [](const std::string& delta) {
    return std::string("data: ") + R"({"id":"c1","model":"m","choices":[{"index":0,"delta":)" + delta + "}]}\n\n";
  };
  // The name read_file arrives in two parts and the label goes out with the first, so the user
  // sees read_. The thought is split too, and its halves are shown as pl and an. The backslashes
  // in these raw strings belong to the JSON, because the arguments are themselves JSON text held
  // in a string.
  testing::ScriptedServer openai(
      "/v1/chat/completions",
      {testing::ScriptedReply::chunked(
          200,
          {event(R"({"content":"Let me look."})"),
           event(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"read_","arguments":""}}]})"),
           event(R"({"tool_calls":[{"index":0,"function":{"name":"file","arguments":"{}"}}]})"),
           event(
               R"({"tool_calls":[{"index":1,"id":"t","function":{"name":"think","arguments":"{\"thought\":\"pl"}}]})"),
           event(R"({"tool_calls":[{"index":1,"function":{"arguments":"an\"}"}}]})"), std::string("data: [DONE]\n\n")},
          "text/event-stream")});
  ai::providers::openai::Options options;
  options.log_context.folders = platform::UserFolders::under(tmp.path());
  ai::providers::openai::OpenAIProvider provider("k", openai.url("/v1"), "gpt-4.1", 100, options);
  std::vector<std::optional<std::string>> shown;
  DeltaStream stream([&](std::optional<std::string> d) { shown.push_back(std::move(d)); }, tools::tool_action_label);
  // The assertion ends the test if the request fails, before an incomplete list is compared.
  ASSERT_TRUE(provider.completion_streaming({ai::messages::Message::user("hi")}, {}, stream, {}));
  EXPECT_EQ(shown,
            (std::vector<std::optional<std::string>>{"Let me look.", "\n\u2192 Using read_ tool...\n", "pl", "an"}));

  // Here the arguments are a JSON object rather than text, and the call comes complete in one
  // line, so the thought is shown in one piece.
  const std::string think_call = R"([{"function":{"name":"think","arguments":{"thought":"look first"}}}])";
  testing::ScriptedServer ollama(
      "/api/chat", {testing::ScriptedReply::chunked(
                       200,
                       {R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"x","tool_calls":)" +
                        think_call + R"(},"done":true})" + "\n"},
                       "application/x-ndjson")});
  ai::providers::ollama::OllamaProvider local(ollama.url(""), "m", 100,
                                              {ai::providers::Role::Agent, options.log_context});
  // The same stream serves both providers, so the first answer is removed to leave just the second
  // for the comparison.
  shown.clear();
  ASSERT_TRUE(local.completion_streaming({ai::messages::Message::user("hi")}, {}, stream, {}));
  EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{"x", "look first"}));
}

}  // namespace
}  // namespace ravlin::evolve

// The Ollama provider in the agent's use and its chat records, against a
// scripted "/api/chat" on 127.0.0.1.
#include "ai/providers/ollama.hpp"

#include <gtest/gtest.h>

#include "ai/completion_log.hpp"
#include "ai/provider_errors.hpp"
#include "ai/providers/recording_sink.hpp"
#include "logging/capture.hpp"
#include "testing/json_lines.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::ollama {
namespace {

namespace fs = std::filesystem;
using ai::messages::Message;
using ai::messages::Tool;
using ai::messages::ToolCall;
using testing::ScriptedReply;
using testing::ScriptedServer;

// A reply line: a message with content and optional tool calls.
std::string chunk(const std::string& content, bool done, const std::string& tool_calls = "",
                  const std::string& counts = "") {
  wire::Value message{{"role", "assistant"}, {"content", content}};
  if (!tool_calls.empty()) message["tool_calls"] = *wire::parse(tool_calls);
  std::string out = R"({"model":"llama3.1","created_at":"2026-01-01T00:00:00Z","message":)" + wire::dump(message) +
                    ",\"done\":" + (done ? "true" : "false") + counts + "}";
  return out;
}

ScriptedReply lines(const std::vector<std::string>& pieces) {
  return ScriptedReply::chunked(200, pieces, "application/x-ndjson");
}

TEST(OllamaWire, RequestsAreWrittenInOrderAndRepliesReadStrictly) {
  ChatRequest request{"m",          {{"assistant", "", std::vector<OllamaToolCall>{}}},
                      true,         {std::nullopt, 7, std::nullopt},
                      std::nullopt, std::nullopt};
  EXPECT_EQ(
      wire::to_text(request),
      R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[]}],"stream":true,"options":{"num_predict":7}})");
  EXPECT_EQ(
      wire::dump(wire::to_value(request)),
      R"({"messages":[{"content":"","role":"assistant","tool_calls":[]}],"model":"m","options":{"num_predict":7},"stream":true})");

  struct Case {
    std::string line;
    bool reads;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {chunk("a", true, "", R"(,"eval_count":null)"), true, ""},
      {R"({"model":"m","message":{"role":"assistant","content":""},"done":true})", false, "missing field `created_at`"},
      {R"({"model":"m","created_at":"t","message":{"role":"assistant","content":""}})", false, "missing field `done`"},
      {R"({"model":"m","created_at":"t","message":{"role":"assistant"},"done":true})", false,
       "missing field `content`"},
      {R"({"model":"m","created_at":"t","message":{"role":"a","content":"","thinking":"x","images":[]},"done":true})",
       true, ""},
      {chunk("a", true, "", R"(,"eval_count":-1)"), false, "invalid value"},
      {chunk("a", true, "", R"(,"eval_count":1.5)"), false, "invalid type"},
      {R"({"model":"m","model":"n","created_at":"t","message":{"role":"a","content":""},"done":true})", false,
       "duplicate field `model`"},
      {R"({"error":"boom"})", false, "missing field `model`"},
  };
  for (const auto& c : cases) {
    auto read = wire::from_text<ChatResponse>(c.line);
    EXPECT_EQ(read.has_value(), c.reads) << c.line;
    if (!read) {
      EXPECT_NE(read.error().message().find(c.error_part), std::string::npos) << read.error().message();
    }
  }
  EXPECT_EQ(wire::from_text<OllamaStreamError>(R"({"error":"boom"})")->error, "boom");
}

class OllamaProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_all({"RAVLIN_RECORD_COMPLETIONS", "RAVLIN_COMPLETION_LOG_DIR", "RAVLIN_APP_DATA_DIR"});
    options.log_context.folders = platform::UserFolders::under(tmp.path());
  }
  std::unique_ptr<OllamaProvider> provider(const ScriptedServer& fake, std::uint32_t limit = 512) {
    return std::make_unique<OllamaProvider>(fake.url("//"), "llama3.1", limit, options);
  }
  ProviderResult stream(OllamaProvider& p, const std::vector<Tool>& tools = {}) {
    return p.completion_streaming({Message::user("hi")}, tools, sink, {});
  }
  // The messages of every request the server saw, as JSON.
  static std::vector<wire::Value> sent(const ScriptedServer& fake) {
    std::vector<wire::Value> out;
    for (const auto& r : fake.requests()) out.push_back(*wire::parse(r.body));
    return out;
  }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  Options options;
  testing::RecordingSink sink;
};

const std::vector<Tool> kTools = {{"read_file", "Read a file", wire::Value{{"type", "object"}}}};

TEST_F(OllamaProviderTest, RequestsCarryTheConversationWithoutIds) {
  ScriptedServer fake("/api/chat", {{200, chunk("ok", true)}});
  auto p = provider(fake, 0);
  const std::vector<Message> conversation = {
      Message::system("sys"),
      Message::user("do it"),
      Message::assistant(std::nullopt, std::vector<ToolCall>{{"c1", "read_file", R"({"path":"a"})"},
                                                             {"c2", "list_files", "not json"}}),
      Message::tool("c1", "contents"),
  };
  ASSERT_TRUE(p->completion(conversation, kTools, {}));
  p->set_max_output_tokens(0);
  ASSERT_TRUE(p->completion({Message::user("x")}, {}, {}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/chat");
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"llama3.1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"do it"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a"}}},)"
      R"({"function":{"name":"list_files","arguments":{}}}]},{"role":"tool","content":"contents"}],)"
      R"("stream":false,"options":{"num_predict":0},"tools":[{"type":"function","function":{"name":"read_file",)"
      R"("description":"Read a file","parameters":{"type":"object"}}}]})");
  EXPECT_EQ(
      requests[1].body,
      R"({"model":"llama3.1","messages":[{"role":"user","content":"x"}],"stream":false,"options":{"num_predict":1}})");
  EXPECT_EQ(p->model_name(), "llama3.1");
}

TEST_F(OllamaProviderTest, AToolCallParseErrorIsAskedAgainOnceWithGuidance) {
  const ScriptedReply parse_error{500, R"({"error":"error parsing tool call: raw='{bad'"})"};
  ScriptedServer fake("/api/chat", {parse_error, parse_error});
  logging::LogCapture capture;
  auto result = provider(fake)->completion({Message::user("hi")}, {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ProviderError::http(500, R"({"error":"error parsing tool call: raw='{bad'"})", true,
                                                fake.url("/api/chat")));
  const auto bodies = sent(fake);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["messages"].back(), (wire::Value{{"role", "user"}, {"content", std::string(kRetryGuidance)}}));
  EXPECT_EQ(bodies[1]["messages"].size(), 2u);
  EXPECT_TRUE(capture.contains("Ollama parse error response; retrying completion (1/1)"));
  EXPECT_EQ(kRetryGuidance.size(), 199u);

  for (const ScriptedReply& final_at_once :
       {ScriptedReply{500, "model crashed"}, ScriptedReply{400, "error parsing tool call"}}) {
    ScriptedServer other("/api/chat", {final_at_once});
    auto failed = provider(other)->completion({Message::user("hi")}, {}, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(other.requests().size(), 1u) << final_at_once.body;
  }
}

TEST_F(OllamaProviderTest, AnEmptyReplyIsAskedAgainOnce) {
  // White space counts as empty for the retry; the second reply is the
  // answer whatever it holds.
  const std::vector<std::pair<std::string, Message>> cases = {
      {"", Message::assistant(std::nullopt)},
      {" \n ", Message::assistant(" \n ")},
  };
  for (const auto& [content, expected] : cases) {
    ScriptedServer fake("/api/chat", {{200, chunk(content, true, "[]")}});
    logging::LogCapture capture;
    auto result = provider(fake)->completion({Message::user("hi")}, {}, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message, expected) << wire::debug_text(result->message);
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_TRUE(
        capture.contains("Ollama returned empty assistant message without tool calls; retrying completion (1/1)"));
  }
}

TEST_F(OllamaProviderTest, RepliesAreConvertedAndRepaired) {
  struct Case {
    std::string name;
    std::string content;
    std::string tool_calls;
    Message expected;
  };
  const std::vector<Case> cases = {
      {"structured, parameters unwrapped and keys sorted", "",
       R"([{"function":{"name":"read_file","arguments":{"parameters":{"path":"a"}}}},)"
       R"({"function":{"name":"edit","arguments":{"b":1,"a":2}}},{"function":{"name":"x","arguments":{"parameters":"t"}}},)"
       R"({"function":{"name":"y","arguments":"text"}}])",
       Message::assistant(std::nullopt, std::vector<ToolCall>{{"call_ollama", "read_file", R"({"path":"a"})"},
                                                              {"call_ollama", "edit", R"({"a":2,"b":1})"},
                                                              {"call_ollama", "x", R"({"parameters":"t"})"},
                                                              {"call_ollama", "y", R"("text")"}})},
      {"text-written call", R"({"name":"read_file","parameters":{"path":"flake.nix"}})", "",
       Message::assistant(R"({"name":"read_file","parameters":{"path":"flake.nix"}})",
                          std::vector<ToolCall>{{"call_ollama", "read_file", R"({"path":"flake.nix"})"}})},
      {"text-written thought", R"({"thought":"plan","category":"analysis","extra":1})", "",
       Message::assistant(
           R"({"thought":"plan","category":"analysis","extra":1})",
           std::vector<ToolCall>{{"call_ollama", "think", R"({"category":"analysis","thought":"plan"})"}})},
      {"name alone stays text", R"({"name":"read_file"})", "", Message::assistant(R"({"name":"read_file"})")},
      {"numeric thought stays text", R"({"thought":1,"category":"c"})", "",
       Message::assistant(R"({"thought":1,"category":"c"})")},
      {"plain text", "All done.", "[]", Message::assistant("All done.")},
  };
  for (const auto& c : cases) {
    ScriptedServer fake("/api/chat", {{200, chunk(c.content, true, c.tool_calls)}});
    auto result = provider(fake)->completion({Message::user("hi")}, {}, {});
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->message, c.expected) << c.name << ": " << wire::debug_text(result->message);
    EXPECT_EQ(fake.requests().size(), 1u) << c.name;
  }
}

TEST_F(OllamaProviderTest, UsageNeedsTheEvalCount) {
  const std::vector<std::pair<std::string, std::optional<TokenUsage>>> cases = {
      {R"(,"prompt_eval_count":30,"eval_count":12)", TokenUsage{30, 12, 42}},
      {R"(,"eval_count":12)", TokenUsage{0, 12, 12}},
      {R"(,"prompt_eval_count":30)", std::nullopt},
  };
  for (const auto& [counts, usage] : cases) {
    ScriptedServer fake("/api/chat", {{200, chunk("ok", true, "", counts)}});
    auto result = provider(fake)->completion({Message::user("hi")}, {}, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->usage, usage) << counts;
  }
}

TEST_F(OllamaProviderTest, AStreamIsReadLineByLineWhateverThePieces) {
  const std::string think_call = R"([{"function":{"name":"think","arguments":{"thought":"look first"}}}])";
  const std::string read_call = R"([{"function":{"name":"read_file","arguments":{"path":"a"}}}])";
  const std::string all = chunk("Hel", false) + "\r\n   \n" + chunk("lo", false, think_call) + "\n" +
                          chunk("", false, read_call) + "\n" + chunk("", true, "", R"(,"eval_count":3)");
  // Split in odd places, the last line without its line feed.
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < all.size(); i += 37) pieces.push_back(all.substr(i, 37));
  ScriptedServer fake("/api/chat", {lines(pieces)});
  auto result = stream(*provider(fake));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->message,
            Message::assistant("Hello", std::vector<ToolCall>{{"call_ollama", "think", R"({"thought":"look first"})"},
                                                              {"call_ollama", "read_file", R"({"path":"a"})"}}));
  EXPECT_EQ(result->usage, (TokenUsage{0, 3, 3}));
  EXPECT_EQ(sink.events, (std::vector<std::string>{"text:Hel", "text:lo", R"(call:think {"thought":"look first"})",
                                                   R"(call:read_file {"path":"a"})"}));
  EXPECT_EQ(*wire::parse(fake.requests().at(0).body),
            (wire::Value{{"model", "llama3.1"},
                         {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                         {"stream", true},
                         {"options", {{"num_predict", 512}}}}));
}

TEST_F(OllamaProviderTest, StreamFailures) {
  struct Case {
    std::string name;
    std::vector<ScriptedReply> script;
    std::string message;
    std::size_t requests;
  };
  const std::string parse_error = R"({"error":"error parsing tool call: bad"})";
  const std::vector<Case> cases = {
      {"no done chunk",
       {lines({chunk("a", false) + "\n", chunk("b", false) + "\n"})},
       "Ollama stream ended without a done chunk",
       1},
      {"error record twice",
       {lines({chunk("a", false) + "\n" + parse_error + "\n"})},
       "Ollama stream error: error parsing tool call: bad",
       2},
      {"unreadable line",
       {lines({chunk("a", false) + "\n{not json\n" + chunk("b", true) + "\n"})},
       "Unparseable Ollama stream line: ",
       1},
      {"other error record", {lines({R"({"error":"out of memory"})"})}, "Ollama stream error: out of memory", 1},
  };
  for (const auto& c : cases) {
    ScriptedServer fake("/api/chat", c.script);
    sink.events.clear();
    logging::LogCapture capture;
    auto result = stream(*provider(fake));
    ASSERT_FALSE(result) << c.name;
    ASSERT_TRUE(ProviderError::is_other(result.error())) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << c.name << ": " << result.error().message();
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
    if (c.requests == 2) {
      EXPECT_TRUE(capture.contains("Ollama mid-stream parse error; retrying streamed completion (1/1)"));
      // The first attempt's text, then the reset, then the second attempt's.
      EXPECT_EQ(sink.events, (std::vector<std::string>{"text:a", "restart", "text:a"}));
    }
  }
}

TEST_F(OllamaProviderTest, StreamedRetriesResetTheSinkFirst) {
  ScriptedServer fake("/api/chat",
                      {{500, "error parsing tool call"}, lines({chunk(" ", true)}), lines({chunk("fine", true)})});
  logging::LogCapture capture;
  auto result = stream(*provider(fake));
  ASSERT_TRUE(result);
  // The status retry is the only one: the empty reply that follows is the answer.
  EXPECT_EQ(result->message, Message::assistant(" "));
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"restart", "text: "}));
  EXPECT_TRUE(capture.contains("Ollama parse error response; retrying streamed completion (1/1)"));

  ScriptedServer empty_first("/api/chat", {lines({chunk("", true)}), lines({chunk("second", true)})});
  sink.events.clear();
  auto second = stream(*provider(empty_first));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, Message::assistant("second"));
  EXPECT_EQ(sink.events, (std::vector<std::string>{"restart", "text:second"}));
  const auto bodies = sent(empty_first);
  EXPECT_EQ(bodies[1]["messages"].back()["content"], std::string(kRetryGuidance));
}

TEST_F(OllamaProviderTest, CallsAreRecorded) {
  env.set("RAVLIN_RECORD_COMPLETIONS", "yes").set("RAVLIN_COMPLETION_LOG_DIR", (tmp / "records").string());
  ScriptedServer fake("/api/chat",
                      {{500, "error parsing tool call"}, lines({chunk("x", true, "", R"(,"eval_count":2)")})});
  auto p = std::make_unique<OllamaProvider>(fake.url(""), "llama3.1", 64, options);
  ASSERT_TRUE(stream(*p));
  const auto records = testing::read_json_lines(
      ai::completion_log::log_path_for_today("evolve_provider_chat", options.log_context));
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> events;
  for (const auto& r : records) {
    events.push_back(r["event"]);
    EXPECT_EQ(r["provider"], "ollama");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"request", "response_error", "request", "response"}));
  EXPECT_EQ(records[1]["payload"], (nlohmann::json{{"body", "error parsing tool call"}, {"status", 500}}));
  EXPECT_EQ(records[3]["payload"]["message"]["content"], "x");
  EXPECT_TRUE(records[3]["payload"]["total_duration"].is_null());
  EXPECT_EQ(records[3]["payload"]["eval_count"], 2);
}

// What the user is told when the server answers but not with an answer:
// Ollama's own error record is its words about the request; a page that is
// not Ollama's (a wrong address) and a reply that cannot be read say so.
TEST_F(OllamaProviderTest, FailedAndUnreadableRepliesTellWhatHappened) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::optional<ProviderError::Http> expected;  // none: an Other error
    std::string user;
  };
  const std::string unreadable =
      "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try again.";
  const std::vector<Case> cases = {
      {"missing model",
       {404, R"({"error":"model \"m\" not found, try pulling it first"})"},
       ProviderError::Http{404, R"({"error":"model \"m\" not found, try pulling it first"})", true, {}},
       "Something went wrong with the AI request. Please try again."},
      {"wrong address",
       {404, "404 page not found", "text/plain"},
       ProviderError::Http{404, "404 page not found", false, {}},
       "The AI provider's address <address> answered 404 Not Found. Please check the base URL in Settings."},
      {"proxy refuses the key",
       {401, "<html>401 Authorization Required</html>", "text/html"},
       ProviderError::Http{401, "<html>401 Authorization Required</html>", false, {}},
       "Please make sure you've entered a valid API key in Settings."},
      {"web page", {200, "<html>welcome</html>", "text/html"}, std::nullopt, unreadable},
      {"other JSON", {200, R"({"status":"ok"})"}, std::nullopt, unreadable},
  };
  for (const auto& c : cases) {
    for (const bool streaming : {false, true}) {
      ScriptedServer fake("/api/chat", {c.reply});
      auto p = provider(fake);
      auto result = streaming ? stream(*p) : p->completion({Message::user("hi")}, {}, {});
      ASSERT_FALSE(result) << c.name;
      const std::string address = fake.url("/api/chat");
      if (c.expected) {
        const Error expected = ProviderError::http(c.expected->status, c.expected->message, c.expected->error_object,
                                                   address);
        EXPECT_EQ(result.error(), expected) << c.name << ": " << result.error().message();
      } else {
        EXPECT_TRUE(ProviderError::is_other(result.error())) << c.name;
      }
      std::string user = c.user;
      if (const auto at = user.find("<address>"); at != std::string::npos) user.replace(at, 9, address);
      EXPECT_EQ(ProviderError::user_message(result.error()), user) << c.name << (streaming ? " (streamed)" : "");
    }
  }
}

TEST_F(OllamaProviderTest, ARefusedConnectionIsOther) {
  const testing::RefusedPort refused;
  OllamaProvider p(refused.url(), "m", 1, options);
  auto result = p.completion({Message::user("hi")}, {}, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(ProviderError::is_other(result.error()));
  EXPECT_FALSE(stream(p));
}

// A stream is bounded as a reply read whole is: a line that never ends and
// a reply gathered from many lines past 16 MiB end the call with the sentence
// for a reply too large.
TEST_F(OllamaProviderTest, AStreamedReplyIsBounded) {
  const std::string part(4 << 20, 'y');
  const std::vector<std::vector<std::string>> streams = {
      {std::string((16 << 20) + 1, '{')},
      {chunk(part, false) + "\n", chunk(part, false) + "\n", chunk(part, false) + "\n", chunk(part, false) + "\n",
       chunk(part, false) + "\n", chunk("", true) + "\n"},
  };
  for (const auto& pieces : streams) {
    ScriptedServer fake("/api/chat", {lines(pieces)});
    auto p = provider(fake);
    auto result = stream(*p);
    ASSERT_FALSE(result);
    ASSERT_TRUE(ProviderError::is_other(result.error())) << result.error().message();
    EXPECT_NE(result.error().payload<http_client::TooLarge>(), nullptr) << result.error().full_message();
    EXPECT_EQ(ProviderError::user_message(result.error()), ai::provider_errors::kReplyTooLargeSentence);
  }
}

}  // namespace
}  // namespace ravlin::ai::providers::ollama

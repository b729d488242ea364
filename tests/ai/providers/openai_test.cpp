// The OpenAI-compatible provider in the agent's use against a scripted
// chat-completions server on 127.0.0.1.
#include "ai/providers/openai.hpp"

#include <gtest/gtest.h>

#include "ai/completion_log.hpp"
#include "ai/providers/recording_sink.hpp"
#include "logging/capture.hpp"
#include "testing/json_lines.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::openai {
namespace {

namespace fs = std::filesystem;
using ai::messages::Message;
using ai::messages::Tool;
using ai::messages::ToolCall;
using testing::ScriptedReply;

constexpr std::string_view kKey = "sk-test-provider-key-0123456789";

// Each event as its own piece of a chunked reply.
ScriptedReply streamed(const std::vector<std::string>& events) {
  std::vector<std::string> pieces;
  for (const auto& e : events) pieces.push_back("data: " + e + "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  return ScriptedReply::chunked(200, std::move(pieces), "text/event-stream");
}

std::string delta_event(const std::string& delta) {
  return R"({"id":"c1","model":"m","choices":[{"index":0,"delta":)" + delta + "}]}";
}

class OpenAIProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_all({"RAVLIN_RECORD_COMPLETIONS", "RAVLIN_COMPLETION_LOG_DIR", "RAVLIN_APP_DATA_DIR"});
  }

  Options options() {
    Options o;
    o.log_context.folders = platform::UserFolders::under(tmp.path());
    return o;
  }

  std::unique_ptr<OpenAIProvider> provider(const testing::ScriptedServer& fake, std::string model = "gpt-4.1",
                                           std::string base_suffix = "/v1") {
    return std::make_unique<OpenAIProvider>(std::string(kKey), fake.url(base_suffix), std::move(model), 4096,
                                            options());
  }

  // Streams a call and keeps everything it reported.
  ProviderResult stream(OpenAIProvider& p, const std::vector<Message>& conversation = {Message::user("hi")},
                        const std::vector<Tool>& tools = {}) {
    return p.completion_streaming(conversation, tools, sink, {});
  }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  testing::RecordingSink sink;
};

const std::vector<Message> kConversation = {
    Message::system("You edit Nix files."),
    Message::user("install ripgrep"),
    Message::assistant(std::nullopt, std::vector<ToolCall>{{"call_1", "read_file", R"({"path":"flake.nix"})"}}),
    Message::tool("call_1", "{ }"),
    Message::assistant("Done."),
};

const std::vector<Tool> kTools = {
    {"read_file", "Read a file", wire::Value{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};

TEST_F(OpenAIProviderTest, RequestBodiesAndHeadersAreExact) {
  const std::string reply =
      R"({"id":"r","model":"gpt-4.1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
  testing::ScriptedServer fake("/v1/chat/completions", {{200, reply}, streamed({delta_event(R"({"content":"ok"})")})});
  auto p = provider(fake, "gpt-4.1", "/v1///");
  ASSERT_TRUE(p->completion(kConversation, kTools, {}));
  ASSERT_TRUE(stream(*p, kConversation, kTools));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string messages =
      R"("messages":[{"role":"system","content":"You edit Nix files."},{"role":"user","content":"install ripgrep"},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file",)"
      R"("arguments":"{\"path\":\"flake.nix\"}"}}]},{"role":"tool","content":"{ }","tool_call_id":"call_1"},)"
      R"({"role":"assistant","content":"Done."}])";
  const std::string tools = R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
                            R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}}])";
  EXPECT_EQ(requests[0].body,
            R"({"model":"gpt-4.1",)" + messages + "," + tools + R"(,"max_completion_tokens":4096,"temperature":0.2})");
  EXPECT_EQ(requests[1].body, R"({"model":"gpt-4.1",)" + messages + "," + tools +
                                  R"(,"max_completion_tokens":4096,"temperature":0.2,"stream":true,)"
                                  R"("stream_options":{"include_usage":true}})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(r.header("OpenAI-Beta"), "assistants=v2");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(OpenAIProviderTest, ReasoningModelsGetNoTemperatureAndTheLimitIsAtLeastOne) {
  const std::string reply = R"({"choices":[{"message":{"content":"ok"}}]})";
  testing::ScriptedServer fake("/v1/chat/completions", {{200, reply}});
  auto p = provider(fake, "gpt-5.1");
  p->set_max_output_tokens(0);
  ASSERT_TRUE(p->completion({Message::user("hi")}, {}, {}));
  EXPECT_EQ(fake.requests().at(0).body,
            R"({"model":"gpt-5.1","messages":[{"role":"user","content":"hi"}],"tools":[],"max_completion_tokens":1})");
  EXPECT_EQ(p->model_name(), "gpt-5.1");
  EXPECT_TRUE(p->supports_streaming());
}

TEST_F(OpenAIProviderTest, PlainRepliesBecomeAnAssistantMessageWithUsage) {
  struct Case {
    std::string reply;
    Message message;
    std::optional<TokenUsage> usage;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function",)"
       R"("function":{"name":"read_file","arguments":"{}"}},{"id":"b","type":"function","function":{"name":"done",)"
       R"("arguments":"{\"x\":1}"}}]}},{"message":{"content":"second choice"}}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       Message::assistant("", std::vector<ToolCall>{{"a", "read_file", "{}"}, {"b", "done", R"({"x":1})"}}),
       TokenUsage{10, 5, 15}},
      {R"({"choices":[{"message":{"content":null}}]})", Message::assistant(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScriptedServer fake("/v1/chat/completions", {{200, c.reply}});
    auto p = provider(fake);
    auto result = p->completion({Message::user("hi")}, {}, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, c.message) << c.reply;
    EXPECT_EQ(result->usage, c.usage) << c.reply;
  }

  testing::ScriptedServer empty("/v1/chat/completions", {{200, R"({"id":"r","choices":[]})"}});
  auto none = provider(empty)->completion({Message::user("hi")}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No response from OpenAI");
}

TEST_F(OpenAIProviderTest, StreamedPiecesAreGatheredByIndexAndShownAsTheyArrive) {
  testing::ScriptedServer fake(
      "/v1/chat/completions",
      {streamed({
          delta_event(R"({"role":"assistant","content":"Let me "})"),
          delta_event(R"({"content":""})"),
          delta_event(R"({"content":"look."})"),
          delta_event(
              R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_","arguments":""}}]})"),
          delta_event(R"({"tool_calls":[{"index":0,"function":{"name":"file"}}]})"),
          delta_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]})"),
          delta_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":\"fl"}}]})"),
          delta_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"ake.nix\"}"}}]})"),
          delta_event(
              R"({"tool_calls":[{"index":1,"id":"call_t","function":{"name":"think","arguments":"{\"thou"}}]})"),
          delta_event(R"({"tool_calls":[{"index":1,"function":{"arguments":"ght\":\"plan "}}]})"),
          delta_event(R"({"tool_calls":[{"index":1,"function":{"arguments":"it\\nnow\"}"}}]})"),
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":3,"id":"call_d","function":{"name":"done","arguments":"{}"}}]}},)"
          R"({"index":1,"delta":{"content":"ignored second choice"}}]})",
          R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9,"total_tokens":16}})",
      })});
  auto p = provider(fake);
  auto result = stream(*p);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(
      result->message,
      Message::assistant("Let me look.", std::vector<ToolCall>{{"call_a", "read_file", R"({"path":"flake.nix"})"},
                                                               {"call_t", "think", R"({"thought":"plan it\nnow"})"},
                                                               {"", "", ""},
                                                               {"call_d", "done", "{}"}}));
  EXPECT_EQ(result->usage, (TokenUsage{7, 9, 16}));
  // A call begins with its first piece, under the name known then; every
  // piece of arguments follows under the name known at its arrival.
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"text:Let me ", "text:look.", "call:read_", R"(args:0:read_file:{"pa)",
                                      R"(args:0:read_file:th":"fl)", R"(args:0:read_file:ake.nix"})", "call:think",
                                      R"(args:1:think:{"thou)", R"(args:1:think:ght":"plan )",
                                      R"(args:1:think:it\nnow"})", "call:done", "args:3:done:{}"}));
}

TEST_F(OpenAIProviderTest, AStreamOfOnlyUsageGivesAnEmptyMessage) {
  testing::ScriptedServer fake(
      "/v1/chat/completions",
      {streamed({R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"})});
  auto result = stream(*provider(fake));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, Message::assistant(std::nullopt));
  EXPECT_EQ(result->usage, (TokenUsage{1, 0, 1}));
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(OpenAIProviderTest, FailuresMapToProviderErrors) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    bool streaming;
    // The HTTP failure or the streaming refusal; an Other error without them.
    std::optional<ProviderError::Http> http;
    std::optional<std::string> refusal;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"param stream",
       {400, R"({"error":{"message":"no streams here","type":"invalid_request_error","param":"stream"}})"},
       true,
       std::nullopt,
       "no streams here",
       1},
      {"unrecognized stream_options",
       {400,
        R"({"error":{"message":"Unrecognized request argument supplied: stream_options","type":"invalid_request_error"}})"},
       true,
       std::nullopt,
       "Unrecognized request argument supplied: stream_options",
       1},
      {"unwrapped object",
       {400, R"({"message":"'stream' is not supported","param":null})"},
       true,
       std::nullopt,
       "'stream' is not supported",
       1},
      {"stream without quotes",
       {400, R"({"error":{"message":"stream unsupported here","code":400}})"},
       true,
       ProviderError::Http{400, "stream unsupported here", true, {}},
       std::nullopt,
       1},
      // The reply's own status where the error object's code names none.
      {"same refusal without streaming",
       {400, R"({"error":{"message":"x","param":"stream"}})"},
       false,
       ProviderError::Http{400, "x", true, {}},
       std::nullopt,
       1},
      {"quota",
       {429, R"({"error":{"message":"no credits","type":"insufficient_quota","code":"insufficient_quota"}})"},
       false,
       ProviderError::Http{402, "no credits", true, {}},
       std::nullopt,
       1},
      {"quota without code",
       {429, R"({"error":{"message":"no credits","type":"insufficient_quota"}})"},
       false,
       ProviderError::Http{429, "no credits", true, {}},
       std::nullopt,
       1},
      {"status out of range",
       {400, R"({"error":{"message":"odd","code":1000}})"},
       false,
       ProviderError::Http{400, "odd", true, {}},
       std::nullopt,
       1},
      {"refused key, code of its own",
       {401, R"({"error":{"message":"bad token","code":"invalid_token"}})"},
       true,
       ProviderError::Http{401, "bad token", true, {}},
       std::nullopt,
       1},
      // Error replies that hold no error object: their status and text.
      {"plain text",
       {404, "no such route", "text/plain"},
       false,
       ProviderError::Http{404, "no such route", false, {}},
       std::nullopt,
       1},
      {"plain text streamed",
       {401, "Unauthorized", "text/plain"},
       true,
       ProviderError::Http{401, "Unauthorized", false, {}},
       std::nullopt,
       1},
      // A success reply that is no answer.
      {"web page", {200, "<html>welcome</html>", "text/html"}, false, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    testing::ScriptedServer fake("/v1/chat/completions", {c.reply});
    auto p = provider(fake);
    auto result = c.streaming ? stream(*p) : p->completion({Message::user("hi")}, {}, {});
    ASSERT_FALSE(result) << c.name;
    if (!c.http && !c.refusal) {
      ASSERT_TRUE(ProviderError::is_other(result.error())) << c.name;
      EXPECT_TRUE(result.error().message().starts_with("failed to read the reply: ")) << result.error().message();
      EXPECT_EQ(ProviderError::user_message(result.error()),
                "The AI provider sent a reply that could not be read. Please check the base URL in Settings and try "
                "again.");
    } else {
      // An HTTP failure names the endpoint that answered.
      const Error expected = c.http ? ProviderError::http(c.http->status, c.http->message, c.http->error_object,
                                                          fake.url("/v1/chat/completions"))
                                    : ProviderError::streaming_unsupported(*c.refusal);
      EXPECT_EQ(result.error(), expected) << c.name << ": " << result.error().message();
    }
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
  }
}

TEST_F(OpenAIProviderTest, ARefusedConnectionIsOtherWithTheConnectionSentence) {
  const testing::RefusedPort refused;
  OpenAIProvider p(std::string(kKey), refused.url("/v1"), "gpt-4.1", 100, options());
  for (const bool streaming : {false, true}) {
    auto result = streaming ? stream(p) : p.completion({Message::user("hi")}, {}, {});
    ASSERT_FALSE(result);
    ASSERT_TRUE(ProviderError::is_other(result.error()));
    EXPECT_EQ(ProviderError::user_message(result.error()),
              "Something went wrong connecting to the AI provider. Please check your connection and try again.");
  }
}

TEST_F(OpenAIProviderTest, BrokenStreamsGiveErrorsAndNothingIsTakenBack) {
  const std::string chunk = delta_event(R"({"content":"par"})");
  const std::vector<ScriptedReply> cases = {
      {200, "data: " + chunk + "\n\ndata: {\"choices\":[{\"del", "text/event-stream"},
      {200, "data: " + chunk + "\n\ndata: {oops}\n\n", "text/event-stream"},
      {200, "data: " + chunk + "\n\ndata: \"" + std::string(1 << 20, 'x') + "\"\n\n", "text/event-stream"},
      {200,
       "data: " + chunk + "\n\n" + "data: " + delta_event(R"({"tool_calls":[{"index":4000000000,"id":"x"}]})") + "\n\n",
       "text/event-stream"},
  };
  for (const auto& reply : cases) {
    testing::ScriptedServer fake("/v1/chat/completions", {reply});
    sink.events.clear();
    auto result = stream(*provider(fake));
    ASSERT_FALSE(result) << reply.body.substr(0, 120);
    EXPECT_TRUE(ProviderError::is_other(result.error())) << result.error().message();
    EXPECT_EQ(sink.events, (std::vector<std::string>{"text:par"}));
  }
}

TEST_F(OpenAIProviderTest, LogLinesShowTheCallWithoutCredentials) {
  const std::string reply = R"({"choices":[{"message":{"content":"ok"}}]})";
  testing::ScriptedServer fake("/v1/chat/completions",
                               {{200, reply},
                                {429, R"({"error":{"message":"no credits","type":"insufficient_quota"}})"},
                                {400, "plain", "text/plain"},
                                {200, "<html></html>", "text/html"}});
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(fake.port()) + "/v1/";
  OpenAIProvider p(std::string(kKey), base, "gpt-4.1", 100, options());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1/chat/completions";
  EXPECT_EQ(p.log_endpoint(), endpoint);

  logging::LogCapture capture;
  ASSERT_TRUE(p.completion({Message::user("hi")}, {}, {}));
  ASSERT_FALSE(p.completion({Message::user("hi")}, {}, {}));
  ASSERT_FALSE(stream(p));
  ASSERT_FALSE(p.completion({Message::user("hi")}, {}, {}));
  const auto lines = capture.messages("ravlin::ai::providers::openai");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "→ AI chat POST " + endpoint + " model=gpt-4.1");
  EXPECT_TRUE(lines[1].starts_with("← AI chat POST " + endpoint + " model=gpt-4.1 ok (")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("ms)")) << lines[1];
  // Every failure with a status logs the reply's status.
  EXPECT_TRUE(lines[3].starts_with("✗ AI chat POST " + endpoint + " model=gpt-4.1 failed status=429 (")) << lines[3];
  EXPECT_EQ(lines[4], "→ AI chat-stream POST " + endpoint + " model=gpt-4.1");
  EXPECT_TRUE(lines[5].starts_with("✗ AI chat-stream POST " + endpoint + " model=gpt-4.1 failed status=400 ("))
      << lines[5];
  EXPECT_TRUE(lines[7].starts_with("✗ AI chat POST " + endpoint + " model=gpt-4.1 failed: failed to read the reply"))
      << lines[7];
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  // The user name and password of the base still reach the server.
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer " + std::string(kKey));
}

TEST_F(OpenAIProviderTest, CallsAreRecordedWhenRecordingIsOn) {
  env.set("RAVLIN_RECORD_COMPLETIONS", "1").set("RAVLIN_COMPLETION_LOG_DIR", (tmp / "records").string());
  const std::string reply = R"({"id":"r","model":"m","choices":[{"index":0,"message":{"content":"ok"}}]})";
  testing::ScriptedServer fake("/v1/chat/completions",
                               {{200, reply}, streamed({delta_event(R"({"content":"hi \"there\""})")})});
  auto p = provider(fake);
  ASSERT_TRUE(p->completion({Message::user("hi")}, {}, {}));
  ASSERT_TRUE(stream(*p));

  const fs::path file = ai::completion_log::log_path_for_today("evolve_provider_chat", options().log_context);
  ASSERT_EQ(file.parent_path(), tmp / "records/logs");
  const auto records = testing::read_json_lines(file);
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> events;
  for (const auto& r : records) {
    events.push_back(r["event"]);
    EXPECT_EQ(r["provider"], "openai-compatible");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"request", "response", "request", "response"}));
  EXPECT_EQ(records[0]["payload"]["messages"][0]["content"], "hi");
  EXPECT_EQ(records[1]["payload"]["choices"][0]["message"]["content"], "ok");
  EXPECT_EQ(records[2]["payload"]["stream"], true);
  EXPECT_EQ(records[3]["payload"],
            (nlohmann::json{{"message", R"(Assistant { content: Some("hi \"there\""), tool_calls: None })"},
                            {"streamed", true}}));
  EXPECT_EQ(testing::read_file(file).find(kKey), std::string::npos);
}

}  // namespace
}  // namespace ravlin::ai::providers::openai

// The providers in the summaries' use (one system and one user prompt, one
// reply text) against scripted servers on 127.0.0.1 and fake command-line
// programs.
#include <gtest/gtest.h>

#include "ai/completion_log.hpp"
#include "ai/providers/cli.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai.hpp"
#include "logging/capture.hpp"
#include "testing/json_lines.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::ai::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::ScriptedServer;

CompletionRequest ask(std::optional<std::uint32_t> context = std::nullopt) {
  return CompletionRequest{"Summarise.", "diff --git a b", 2000, context, 0.2f, "req-1"};
}

class SummaryClients : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_all({"RAVLIN_RECORD_COMPLETIONS", "RAVLIN_COMPLETION_LOG_DIR", "RAVLIN_APP_DATA_DIR"});
    context.folders = platform::UserFolders::under(tmp.path());
  }
  void record_to(const fs::path& dir) {
    env.set("RAVLIN_RECORD_COMPLETIONS", "true").set("RAVLIN_COMPLETION_LOG_DIR", dir.string());
  }
  std::vector<nlohmann::json> records() const {
    const fs::path file = ai::completion_log::log_path_for_today("summary_provider_chat", context);
    return fs::exists(file) ? testing::read_json_lines(file) : std::vector<nlohmann::json>{};
  }
  openai::Options openai_options() {
    openai::Options o;
    o.role = Role::Summary;
    o.log_context = context;
    return o;
  }
  ollama::Options ollama_options() { return ollama::Options{Role::Summary, context}; }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  ai::log_files::LogContext context;
};

std::string openai_reply(const std::string& choice, const std::string& usage = "") {
  return R"({"id":"chatcmpl-7","model":"served-model","choices":[)" + choice + "]" + usage + "}";
}

TEST_F(SummaryClients, OpenAIRequestsCarryTheTwoPromptsAndTheRightOptions) {
  const std::string reply = openai_reply(R"({"index":0,"message":{"content":"feat: add vim"},"finish_reason":"stop"})",
                                         R"(,"usage":{"prompt_tokens":120,"completion_tokens":8,"total_tokens":128})");
  ScriptedServer fake("/v1/chat/completions", {{200, reply}});
  openai::OpenAIProvider plain("sk-summary-key-0123456789", fake.url("/v1//"), "gpt-4.1", 0, openai_options());
  openai::OpenAIProvider reasoning("sk-summary-key-0123456789", fake.url("/v1"), "gpt-5.1", 0, openai_options());
  auto first = plain.completion(ask(4096), {});
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(*first, (CompletionReply{"feat: add vim", 120, 8}));
  CompletionRequest warm = ask();
  warm.temperature = 0.7f;
  ASSERT_TRUE(plain.json_completion(warm, {}));
  ASSERT_TRUE(reasoning.completion(ask(), {}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string prompts =
      R"("messages":[{"role":"system","content":"Summarise."},{"role":"user","content":"diff --git a b"}])";
  EXPECT_EQ(requests[0].body,
            R"({"model":"gpt-4.1",)" + prompts + R"(,"max_completion_tokens":2000,"temperature":0.2})");
  EXPECT_EQ(requests[1].body,
            R"({"model":"gpt-4.1",)" + prompts +
                R"(,"max_completion_tokens":2000,"temperature":0.7,"response_format":{"type":"json_object"}})");
  EXPECT_EQ(requests[2].body, R"({"model":"gpt-5.1",)" + prompts + R"(,"max_completion_tokens":2000})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-summary-key-0123456789");
  }
  EXPECT_EQ(plain.model(), "gpt-4.1");
}

TEST_F(SummaryClients, OpenAIRepliesWithoutVisibleTextAreErrors) {
  struct Case {
    std::string reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {openai_reply(""), R"(provider returned no choices (model=served-model, id="chatcmpl-7"))"},
      {openai_reply(R"({"message":{"content":""},"finish_reason":"length"})",
                    R"(,"usage":{"prompt_tokens":10,"completion_tokens":2000,"total_tokens":2010})"),
       "model served-model truncated by max_completion_tokens (2000) before emitting visible content \u2014 likely a "
       "reasoning model that spent the entire budget on hidden chain-of-thought. Increase the output token budget or "
       "switch to a non-reasoning model."},
      {openai_reply(R"({"message":{"content":null},"finish_reason":"length"})"),
       "model served-model truncated by max_completion_tokens (0) before emitting visible content \u2014 likely a "
       "reasoning model that spent the entire budget on hidden chain-of-thought. Increase the output token budget or "
       "switch to a non-reasoning model."},
      {openai_reply(R"({"message":{"content":""},"finish_reason":"content_filter"})"),
       R"(model served-model returned empty content with finish_reason Some(ContentFilter) (id="chatcmpl-7"))"},
      {openai_reply(R"({"message":{"content":""},"finish_reason":null})"),
       R"(model served-model returned empty content with finish_reason None (id="chatcmpl-7"))"},
      {R"({"id":"a\"b","model":"m","choices":[{"message":{},"finish_reason":"tool_calls"}]})",
       R"(model m returned empty content with finish_reason Some(ToolCalls) (id="a\"b"))"},
  };
  for (const auto& c : cases) {
    ScriptedServer fake("/v1/chat/completions", {{200, c.reply}});
    openai::OpenAIProvider client("k", fake.url("/v1"), "gpt-4.1", 0, openai_options());
    auto reply = client.completion(ask(), {});
    ASSERT_FALSE(reply) << c.reply;
    EXPECT_EQ(reply.error().message(), c.message);
  }
}

TEST_F(SummaryClients, OpenAIFailuresReadAsTheSentenceOverTheServersWords) {
  ScriptedServer fake(
      "/v1/chat/completions",
      {{401,
        R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})"},
       {400,
        R"({"error":{"message":"API key not valid. Please pass a valid API key.","type":"invalid_request_error"}})"},
       {404, "no route", "text/plain"}});
  openai::OpenAIProvider client("sk-summary-key-0123456789", fake.url("/v1"), "gpt-4.1", 0, openai_options());
  auto unauthorised = client.completion(ask(), {});
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error().full_message(),
            "Please make sure you've entered a valid API key in Settings.: invalid_request_error: Incorrect API key "
            "provided");
  // A bad key answered with 400 and no code is a bad key all the same.
  auto refused_key = client.completion(ask(), {});
  ASSERT_FALSE(refused_key);
  EXPECT_EQ(refused_key.error().message(), "Please make sure you've entered a valid API key in Settings.");
  // A reply that is not the provider's (a wrong address): its status reads
  // as that, over the client's own words.
  auto wrong_address = client.completion(ask(), {});
  ASSERT_FALSE(wrong_address);
  EXPECT_EQ(wrong_address.error().message(), "The AI provider's address " + fake.url("/v1/chat/completions") +
                                                 " answered 404 Not Found. Please check the base URL in Settings.");
  EXPECT_TRUE(
      wrong_address.error().full_message().ends_with(": failed to read the reply: expected ident at line 1 column 2"))
      << wrong_address.error().full_message();
}

TEST_F(SummaryClients, OpenAILogLinesCarryTheRequestIdAndNoCredentials) {
  ScriptedServer fake(
      "/v1/chat/completions",
      {{200, openai_reply(R"({"message":{"content":"ok"}})")},
       {429, R"({"error":{"message":"no credits","type":"insufficient_quota","code":"insufficient_quota"}})"}});
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1/chat/completions";
  openai::OpenAIProvider client("sk-summary-key-0123456789",
                                "http://me:hunter2@127.0.0.1:" + std::to_string(fake.port()) + "/v1", "gpt-4.1", 0,
                                openai_options());
  logging::LogCapture capture;
  ASSERT_TRUE(client.json_completion(ask(), {}));
  ASSERT_FALSE(client.completion(ask(), {}));
  const auto lines = capture.messages("ravlin::ai::providers::openai");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "json_completion called: model=gpt-4.1 response_format=json_object [id: req-1]");
  EXPECT_EQ(lines[1], "Requesting JSON completion from gpt-4.1 [id: req-1]");
  EXPECT_EQ(lines[2], "→ AI json_chat POST " + endpoint + " model=gpt-4.1 id=req-1");
  EXPECT_TRUE(lines[3].starts_with("← AI json_chat POST " + endpoint + " model=gpt-4.1 id=req-1 ok (")) << lines[3];
  EXPECT_EQ(lines[4], "Requesting completion from gpt-4.1 [id: req-1]");
  EXPECT_TRUE(lines[6].starts_with("✗ AI chat POST " + endpoint + " model=gpt-4.1 id=req-1 failed status=402 ("))
      << lines[6];
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("sk-summary-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(SummaryClients, RecordsAreWrittenOnlyWhenRecordingIsOn) {
  ScriptedServer fake("/v1/chat/completions", {{200, openai_reply(R"({"message":{"content":"ok"}})")}});
  {
    openai::OpenAIProvider off("k", fake.url("/v1"), "gpt-4.1", 0, openai_options());
    ASSERT_TRUE(off.completion(ask(), {}));
    EXPECT_TRUE(records().empty());
  }
  record_to(tmp / "records");
  openai::OpenAIProvider on("k", fake.url("/v1"), "gpt-4.1", 0, openai_options());
  ASSERT_TRUE(on.completion(ask(), {}));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "request");
  EXPECT_EQ(lines[0]["provider"], "openai-compatible");
  EXPECT_EQ(lines[0]["payload"]["max_completion_tokens"], 2000);
  EXPECT_EQ(lines[1]["event"], "response");
  EXPECT_EQ(lines[1]["payload"]["choices"][0]["message"]["content"], "ok");
}

TEST_F(SummaryClients, OllamaRequestsAndReplies) {
  const std::string reply =
      R"({"model":"llama3.1","created_at":"t","message":{"role":"assistant","content":" summary ","thinking":"x"},)"
      R"("done":true,"eval_count":12,"prompt_eval_count":340})";
  ScriptedServer fake("/api/chat", {{200, reply}, {200, R"({"message":{"content":""}})"}});
  ollama::OllamaProvider client(fake.url("/"), "llama3.1", 0, ollama_options());
  EXPECT_EQ(client.base_url(), fake.url(""));
  CompletionRequest warm = ask(8192);
  warm.temperature = 0.7f;
  auto first = client.json_completion(warm, {});
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(*first, (CompletionReply{" summary ", 340, 12}));
  auto second = client.completion(ask(), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (CompletionReply{"", std::nullopt, std::nullopt}));  // empty is the caller's to judge
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/chat");
  EXPECT_EQ(requests[0].body, R"({"model":"llama3.1","messages":[{"role":"system","content":"Summarise."},)"
                              R"({"role":"user","content":"diff --git a b"}],"stream":false,)"
                              R"("options":{"temperature":0.7,"num_predict":2000,"num_ctx":8192},"format":"json"})");
  EXPECT_EQ(requests[1].body, R"({"model":"llama3.1","messages":[{"role":"system","content":"Summarise."},)"
                              R"({"role":"user","content":"diff --git a b"}],"stream":false,)"
                              R"("options":{"temperature":0.2,"num_predict":2000}})");
}

TEST_F(SummaryClients, OllamaLogLinesOfTheJsonCall) {
  ScriptedServer fake("/api/chat", {{200, R"({"message":{"content":"{}"},"eval_count":5})"}});
  ollama::OllamaProvider client(fake.url(""), "qwen", 0, ollama_options());
  logging::LogCapture capture;
  ASSERT_TRUE(client.json_completion(ask(8192), {}));
  ASSERT_TRUE(client.json_completion(ask(), {}));
  EXPECT_EQ(
      capture.messages("ravlin::ai::providers::ollama"),
      (std::vector<std::string>{
          "json_completion called: model=qwen format=json max_tokens=2000 context_window_tokens=Some(8192) [id: req-1]",
          "json_completion done: in=None out=Some(5) [id: req-1]",
          "json_completion called: model=qwen format=json max_tokens=2000 context_window_tokens=None [id: req-1]",
          "json_completion done: in=None out=Some(5) [id: req-1]"}));
}

TEST_F(SummaryClients, OllamaErrorsAreRecordedAndNamed) {
  record_to(tmp / "records");
  ScriptedServer fake("/api/chat", {{500, "model 'x' not found", "text/plain"},
                                    {503, "", "text/plain"},
                                    {200, R"({"message":{}})"},
                                    {200, R"({"message":{"content":"a"},"eval_count":-1})"}});
  ollama::OllamaProvider client(fake.url(""), "x", 0, ollama_options());
  auto not_found = client.completion(ask(), {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "Ollama API error: model 'x' not found");
  auto empty = client.completion(ask(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Ollama API error: ");
  auto missing = client.completion(ask(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to decode the Ollama reply: missing field `content`"))
      << missing.error().message();
  auto negative = client.completion(ask(), {});
  ASSERT_FALSE(negative);
  const auto lines = records();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1]["event"], "response_error");
  EXPECT_EQ(lines[1]["provider"], "ollama");
  EXPECT_EQ(lines[1]["payload"], (nlohmann::json{{"body", "model 'x' not found"}, {"status", 500}}));
  EXPECT_EQ(lines[3]["payload"], (nlohmann::json{{"body", ""}, {"status", 503}}));
  EXPECT_EQ(lines[0]["payload"]["options"], (nlohmann::json{{"num_predict", 2000}, {"temperature", 0.2}}));

  const testing::RefusedPort nobody;
  ollama::OllamaProvider refused(nobody.url(), "x", 0, ollama_options());
  EXPECT_FALSE(refused.completion(ask(), {}));
}

class CliClient : public ::testing::Test {
 protected:
  void SetUp() override { env.set("PATH", bin.string() + ":/usr/bin:/bin"); }
  void fake(const std::string& name, const std::string& output) {
    testing::write_script(
        bin, name, "printf '%s\\n' \"$@\" > \"$0.argv\"; cat > \"$0.stdin\"; cat <<'EOF'\n" + output + "\nEOF\n");
  }
  std::string stdin_of(const std::string& name) { return testing::read_file(bin / (name + ".stdin")); }
  std::string argv_of(const std::string& name) { return testing::read_file(bin / (name + ".argv")); }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  fs::path bin = tmp / "bin";
};

TEST_F(CliClient, PromptsGoInAndTheReplyComesOut) {
  fake("claude", R"({"type":"result","is_error":false,"result":"  feat: add vim\n"})");
  fake("codex", "  fix: typo  ");
  cli::CliProvider claude(ai::cli::CliTool::Claude, "sonnet");
  auto reply = claude.completion(ask(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (CompletionReply{"  feat: add vim\n", std::nullopt, std::nullopt}));
  EXPECT_EQ(stdin_of("claude"), "Summarise.\n\ndiff --git a b");
  EXPECT_EQ(argv_of("claude"), "-p\n--output-format\njson\n--model\nsonnet\n");

  cli::CliProvider codex(ai::cli::CliTool::Codex, "codex");
  auto json = codex.json_completion(ask(), {});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->content, "fix: typo");
  EXPECT_EQ(stdin_of("codex"),
            "Summarise.\n\nIMPORTANT: Respond with valid JSON only. No markdown, no code fences.\n\ndiff --git a b");
  EXPECT_EQ(argv_of("codex"), "--quiet\n");
  EXPECT_EQ(codex.model(), "codex");
}

TEST_F(CliClient, ClaudeOutputThatIsNoAnswerIsAnError) {
  const std::string long_text = std::string(199, 'x') + "\u00e9 and more";  // byte 200 falls inside the é
  struct Case {
    std::string output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"is_error":true,"result":"rate limited"})", "Claude CLI returned error: rate limited"},
      {R"({"is_error":true})", "Claude CLI returned error: unknown error"},
      {R"({"is_error":false,"result":7})", "Claude CLI JSON missing 'result' field"},
      {long_text, "Failed to parse Claude CLI JSON: "},
  };
  for (const auto& c : cases) {
    fake("claude", c.output);
    cli::CliProvider claude(ai::cli::CliTool::Claude, "claude");
    auto reply = claude.completion(ask(), {});
    ASSERT_FALSE(reply) << c.output;
    EXPECT_TRUE(reply.error().message().starts_with(c.message)) << reply.error().message();
  }
  fake("claude", long_text);
  auto reply = cli::CliProvider(ai::cli::CliTool::Claude, "claude").completion(ask(), {});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().ends_with(" \u2014 starts with: " + std::string(199, 'x')))
      << reply.error().message();
}

}  // namespace
}  // namespace ravlin::ai::providers

// The command-line provider in the agent's use: its transcript, the tool
// calls it reads back, and runs of fake programs of our own on PATH.
#include "ai/providers/cli.hpp"

#include <gtest/gtest.h>

#include "ai/providers/recording_sink.hpp"
#include "logging/capture.hpp"
#include "testing/run.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::providers::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ai::cli::CliTool;
using ai::messages::Message;
using ai::messages::Tool;
using ai::messages::ToolCall;

// One tool has a nested schema and the other an empty object, so both ways of printing parameters
// are covered: indented over several lines, and a bare {}.
const std::vector<Tool> kTools = {
    {"read_file", "Read a file.",
     wire::Value{{"type", "object"}, {"required", {"path"}}, {"properties", {{"path", {{"type", "string"}}}}}}},
    {"done", "Finish.", wire::Value::object()},
};

TEST(CliTranscript, RendersEveryMessageInOrder) {
  // Covers each role, arguments that are not JSON, and an empty list of calls as against no list
  // at all.
  const std::vector<Message> conversation = {
      Message::system("You edit Nix files."),
      Message::user("install ripgrep"),
      Message::assistant("Looking.", std::vector<ToolCall>{{"c1", "read_file", R"({"path":"flake.nix","z":1,"a":2})"},
                                                           {"c2", "done", "not json"}}),
      Message::tool("c1", "{ }"),
      Message::assistant(std::nullopt, std::vector<ToolCall>{}),
      Message::assistant("Done."),
  };
  // Object keys come out sorted, whatever order they were given in: path, z, a is written as a,
  // path, z. Arguments that do not parse become {}, and call ids are left out. An empty list still
  // prints its "tool_calls" line, while a message without a list prints its text alone.
  const std::string expected =
      "You edit Nix files.\n"
      "# Available Tools\n\n"
      "## read_file\nRead a file.\nParameters: {\n  \"properties\": {\n    \"path\": {\n      \"type\": \"string\"\n   "
      " }\n"
      "  },\n  \"required\": [\n    \"path\"\n  ],\n  \"type\": \"object\"\n}\n\n"
      "## done\nFinish.\nParameters: {}\n\n"
      "# Tool Call Instructions\n\n"
      "When you need to use a tool, respond with ONLY a JSON object in this exact format (no other text before or "
      "after):\n"
      "{\"tool_calls\": [{\"name\": \"tool_name\", \"arguments\": {\"param\": \"value\"}}]}\n\n"
      "When you want to respond with text (no tool call), respond normally as plain text.\n"
      "NEVER mix tool calls with regular text in the same response.\n"
      "\n"
      "[User]\ninstall ripgrep\n\n"
      "[Assistant]\nLooking.\n"
      R"({"tool_calls":[{"arguments":{"a":2,"path":"flake.nix","z":1},"name":"read_file"},{"arguments":{},"name":"done"}]})"
      "\n\n"
      "[Tool Result]\n{ }\n\n"
      "[Assistant]\n{\"tool_calls\":[]}\n\n"
      "[Assistant]\nDone.\n\n";
  EXPECT_EQ(render_transcript(conversation, kTools), expected);
  // Pins the length of the instructions sent to the model, so a change in their size shows up here
  // too.
  EXPECT_EQ(kToolCallInstructions.size(), 359u);
}

TEST(CliTranscript, TheToolSectionBelongsToSystemMessages) {
  // Without a system message the tools are not mentioned at all, even when some are passed.
  EXPECT_EQ(render_transcript({}, kTools), "");
  EXPECT_EQ(render_transcript({Message::user("hi")}, kTools), "[User]\nhi\n\n");
  const std::string twice = render_transcript({Message::system("a"), Message::system("b")}, {kTools[1]});
  std::size_t count = 0;
  // Each search starts one past the last hit, so the loop counts every heading and ends at npos.
  for (std::size_t at = twice.find("# Available Tools"); at != std::string::npos;
       at = twice.find("# Available Tools", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(render_transcript({Message::system("plain")}, {}), "plain\n");
}

TEST(TryParseToolCalls, ReadsTheThreeShapes) {
  struct Case {
    std::string reply;
    std::optional<std::vector<ToolCall>> calls;
  };
  // An id is the entry's position in the list, counted before unusable entries are dropped: in the
  // second case the nameless entry 0 goes and the next keeps "call_cli_1". Absent arguments become
  // "{}" inside a list, but a lone object needs `arguments` or `parameters` to count as a call. A
  // list that yields no call is no tool call.
  const std::vector<Case> cases = {
      {R"(  {"tool_calls": [{"name": "read_file", "arguments": {"path": "a", "b": 1}}, {"name": "done"}]}  )",
       std::vector<ToolCall>{{"call_cli_0", "read_file", R"({"b":1,"path":"a"})"}, {"call_cli_1", "done", "{}"}}},
      {R"({"tool_calls": [{"arguments": {}}, {"name": "read_file", "arguments": "text"}]})",
       std::vector<ToolCall>{{"call_cli_1", "read_file", R"("text")"}}},
      {R"({"name": "read_file", "arguments": {"path": "a"}})",
       std::vector<ToolCall>{{"call_cli_0", "read_file", R"({"path":"a"})"}}},
      {R"({"name": "read_file", "parameters": {"path": "a"}})",
       std::vector<ToolCall>{{"call_cli_0", "read_file", R"({"path":"a"})"}}},
      {R"({"tool_calls": []})", std::nullopt},
      {R"({"tool_calls": [{"name": 5}]})", std::nullopt},
      {R"({"name": "read_file"})", std::nullopt},
      {R"(["read_file"])", std::nullopt},
      {"Sure, here you go.", std::nullopt},
  };
  // Has to exist before the loop, as the two messages checked below are logged by the
  // single-object cases in it.
  logging::LogCapture capture;
  for (const auto& c : cases) {
    const auto found = try_parse_tool_calls(c.reply);
    ASSERT_EQ(found.has_value(), c.calls.has_value()) << c.reply;
    if (found) {
      EXPECT_EQ(*found, Message::assistant(std::nullopt, c.calls)) << c.reply;
    }
  }
  EXPECT_TRUE(capture.contains("CLI model returned single-object tool call (read_file), converting"));
  EXPECT_TRUE(capture.contains("CLI model returned parameters-style tool call (read_file), converting"));
}

// Runs the provider against shell scripts named after the real programs. fake() writes one, and
// file() reads back what it recorded next to itself.
class CliProviderTest : public ::testing::Test {
 protected:
  // The fakes' directory comes first so that they hide installed programs of the same name; the
  // system directories stay because the scripts call cat and sleep.
  void SetUp() override { env.set("PATH", bin.string() + ":/usr/bin:/bin"); }
  // A fake that records its arguments and input and prints `output`.
  void fake(const std::string& name, const std::string& output) {
    // "$0" is the script's own path, so the records land beside it, and a later run overwrites
    // them. The quoted 'EOF' keeps the shell from expanding anything in `output`, which is printed
    // with a newline added.
    testing::write_script(
        bin, name, "printf '%s\\n' \"$@\" > \"$0.argv\"; cat > \"$0.stdin\"; cat <<'EOF'\n" + output + "\nEOF\n");
  }
  std::string file(const std::string& name) { return testing::read_file(bin / name); }

  testing::ScopedEnv env;
  testing::TempDir tmp;
  // Built from `tmp`, so it must stay declared after it.
  fs::path bin = tmp / "bin";
};

TEST_F(CliProviderTest, TheTranscriptGoesInAndToolCallsComeBack) {
  // The reply is JSON within JSON: the tool calls are text in the `result` member and have to be
  // parsed a second time.
  fake(
      "claude",
      R"({"type":"result","is_error":false,"result":"{\"tool_calls\":[{\"name\":\"read_file\",\"arguments\":{\"path\":\"flake.nix\"}}]}"})");
  // "sonnet" is not the program's name, so it is passed on with --model, as the recorded arguments
  // show.
  CliProvider claude(CliTool::Claude, "sonnet");
  const std::vector<Message> conversation = {Message::system("sys"), Message::user("go")};
  auto result = claude.completion(conversation, kTools, {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(
      result->message,
      Message::assistant(std::nullopt, std::vector<ToolCall>{{"call_cli_0", "read_file", R"({"path":"flake.nix"})"}}));
  EXPECT_EQ(result->usage, std::nullopt);
  EXPECT_EQ(file("claude.stdin"), render_transcript(conversation, kTools));
  EXPECT_EQ(file("claude.argv"), "-p\n--output-format\njson\n--model\nsonnet\n");
  EXPECT_EQ(claude.model_name(), "claude:sonnet");
  EXPECT_FALSE(claude.supports_streaming());

  // The default streaming call runs the plain call and shows nothing.
  testing::RecordingSink sink;
  auto streamed = claude.completion_streaming(conversation, kTools, sink, {});
  ASSERT_TRUE(streamed);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(CliProviderTest, RepliesOfTextAndToolCallLines) {
  struct Case {
    CliTool tool;
    std::string output;
    Message expected;
  };
  // The Codex reply is read line by line. Text lines are trimmed and joined, blank ones dropped,
  // and ids run on across lines: the first call is 0, the two in the last line are 1 and 2. Blank
  // plain output gives no content, whereas Claude's `result` of blanks is kept as it is. An empty
  // tool_calls list stays ordinary text.
  const std::vector<Case> cases = {
      {CliTool::Codex,
       "I will read the file.\r\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}\n\n  Then finish.  \n"
       "{\"tool_calls\": [{\"name\": \"x\"}, {\"name\": \"done\", \"arguments\": {}}]}",
       Message::assistant("I will read the file.\nThen finish.",
                          std::vector<ToolCall>{{"call_cli_0", "read_file", R"({"path":"a"})"},
                                                {"call_cli_1", "x", "{}"},
                                                {"call_cli_2", "done", "{}"}})},
      {CliTool::OpenCode, "  Just text.\n", Message::assistant("Just text.")},
      {CliTool::OpenCode, R"({"tool_calls": []})", Message::assistant(R"({"tool_calls": []})")},
      {CliTool::Codex, "   ", Message::assistant(std::nullopt)},
      {CliTool::Claude, R"({"result":"  "})", Message::assistant("  ")},
      {CliTool::Claude, R"({"is_error":false})", Message::assistant(std::nullopt)},
  };
  for (const auto& c : cases) {
    fake(std::string(ai::cli::program_name(c.tool)), c.output);
    // The program's own name as the model stands for its default, so no model option is passed;
    // the argument files checked after the loop show this.
    CliProvider provider(c.tool, std::string(ai::cli::program_name(c.tool)));
    auto result = provider.completion({Message::user("go")}, {}, {});
    ASSERT_TRUE(result) << c.output << ": " << result.error().message();
    EXPECT_EQ(result->message, c.expected) << c.output << "\n" << wire::debug_text(result->message);
  }
  EXPECT_EQ(file("opencode.argv"), "-p\n");
  EXPECT_EQ(file("codex.argv"), "--quiet\n");
}

TEST_F(CliProviderTest, FailuresAreOtherErrors) {
  // Both scripts read their input to the end first, so the provider can finish writing the
  // transcript before the exit or the delay under test.
  testing::write_script(bin, "codex", "cat > /dev/null; exit 1");
  testing::write_script(bin, "opencode", "cat > /dev/null; sleep 1000");
  struct Case {
    CliTool tool;
    std::string output;
    std::string message;
  };
  // is_error decides before the text is used, and a null result becomes "unknown error". Only the
  // start of each message is compared, since the parser's own words follow in the first case.
  const std::vector<Case> cases = {
      {CliTool::Claude, "not json at all", "Failed to parse Claude CLI JSON: "},
      {CliTool::Claude, R"({"is_error":true,"result":"Credit balance is too low"})",
       "Claude CLI error: Credit balance is too low"},
      {CliTool::Claude, R"({"is_error":true,"result":null})", "Claude CLI error: unknown error"},
  };
  for (const auto& c : cases) {
    fake("claude", c.output);
    auto result = CliProvider(c.tool, "claude").completion({Message::user("go")}, {}, {});
    ASSERT_FALSE(result) << c.output;
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
  }
  auto exit_one = CliProvider(CliTool::Codex, "codex").completion({Message::user("go")}, {}, {});
  ASSERT_FALSE(exit_one);
  // The script printed nothing, so "(no output)" fills the place of its words.
  EXPECT_EQ(exit_one.error().message(), "'codex' exited with exit status: 1: (no output)");
  // The script sleeps far longer than the one second allowed here, so only the timeout can end the
  // call.
  auto slow = CliProvider(CliTool::OpenCode, "opencode", 1s).completion({Message::user("go")}, {}, {});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "'opencode' timed out after 1s");
  // A model that begins with a dash would be read by the program as an option, so it is refused by
  // name.
  auto option = CliProvider(CliTool::Claude, "-p").completion({Message::user("go")}, {}, {});
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message(), "Invalid model for Claude CLI: '-p'");
  // Comes last because it takes the fakes off PATH for the rest of the test.
  env.set("PATH", (tmp / "empty").string());
  auto missing = CliProvider(CliTool::Claude, "claude").completion({Message::user("go")}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("'claude' not found in PATH. Please install it first. ("))
      << missing.error().message();
}

}  // namespace
}  // namespace ravlin::ai::providers::cli

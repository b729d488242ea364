// The tool table: definitions in their fixed order, dispatch by exact name
// with argument coercion, and the three tools that touch no file.

#include "evolve/tools/tool_table.hpp"

#include <gtest/gtest.h>

#include "evolve/tools/arg_coercion.hpp"
#include "evolve/tools/rules.hpp"
#include "logging/capture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools {
namespace {

using wire::Value;

// Keeps the order and any duplicates, so comparing the result with a plain list checks which tools
// there are, how many, and their sequence.
std::vector<std::string> names(const std::vector<ai::messages::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

// Runs tools against an empty temporary folder that serves as both repository root and config
// folder. The folder has to be declared before the environment, because members are initialized in
// that order and the environment takes its path.
class ToolTable : public ::testing::Test {
 protected:
  // Takes the arguments as JSON text, so a case can give a wrong type or leave a field out just as
  // a model's reply could.
  Result<ToolResult> run(std::string_view name, const char* args_json) {
    return execute_tool(env_, name, Value::parse(args_json));
  }
  testing::TempDir dir_{"tool-table"};
  ToolEnvironment env_{.repository_root = dir_.path(), .config_dir = dir_.path(), .host_attr = "mac"};
};

// The argument of create_tools is a list of names to leave out; an empty one gives the full table.
TEST_F(ToolTable, DefinitionsInTheirFixedOrder) {
  const std::vector<std::string> all = {"think",       "read_file",     "edit_file",   "edit_nix_file",
                                        "list_files",  "build_check",   "search_code", "search_packages",
                                        "search_docs", "ensure_secret", "ask_user",    "done"};
  EXPECT_EQ(names(create_tools({})), all);
  std::vector<std::string> without_question = all;
  // Removing one name by value leaves the others in order, so the next check also shows that an
  // exclusion does not reorder the table.
  std::erase(without_question, "ask_user");
  // Only "ask_user" has an effect here. A name no tool has is passed over without an error, and
  // "Think" does not remove "think" because the case differs.
  EXPECT_EQ(names(create_tools({"ask_user", "no_such_tool", "Think"})), without_question);
  // Coercion works from the same full list, so leaving a tool out of a run does not take away the
  // definition its arguments are coerced by.
  EXPECT_EQ(names(arg_coercion::all_tool_definitions()), all);
}

// An unknown name fails with both a readable message and a typed payload, so callers can tell this
// error apart without parsing text.
TEST_F(ToolTable, DispatchIsByExactName) {
  auto unknown = run("Think", R"({"thought": "x"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown tool: Think");
  // Has to be a fatal check, since the next line dereferences the payload.
  ASSERT_NE(unknown.error().payload<UnknownTool>(), nullptr);
  EXPECT_EQ(unknown.error().payload<UnknownTool>()->name, "Think");
  // Without a category the thought is filed under "other"; only the thought itself is required.
  auto think = run("think", R"({"thought": "x"})");
  ASSERT_TRUE(think) << think.error().message();
  EXPECT_EQ(*think, (ToolResult{ToolResult::Think{"other", "x"}}));

  // A tool the run does not offer is still dispatched.
  ASSERT_TRUE(run("ask_user", R"({"question": "q"})"));
}

// The choices arrive as one string that holds a JSON array, "[\"a\", \"b\"]". The tool sees the
// two entries "a" and "b", while the caller's value still holds the string afterwards.
TEST_F(ToolTable, ArgumentsAreCoercedOnACopy) {
  const Value args = Value::parse(R"({"question": "Which?", "choices": "[\"a\", \"b\"]"})");
  auto asked = execute_tool(env_, "ask_user", args);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (ToolResult{ToolResult::Question{"Which?", std::vector<std::string>{"a", "b"}}}));
  EXPECT_EQ(args["choices"], Value("[\"a\", \"b\"]"));

  // Called directly, the coercion changes its argument in place, so it gets a copy and the
  // original text stays available for the next case.
  Value recorded = args;
  arg_coercion::coerce_tool_arguments("ask_user", recorded);
  EXPECT_EQ(recorded["choices"], Value::parse(R"(["a", "b"])"));
  // With no definition to go by, nothing is converted: the string that became an array above stays
  // a string here.
  Value unknown = args;
  arg_coercion::coerce_tool_arguments("ask_me", unknown);
  EXPECT_EQ(unknown, args);
}

// Pins the exact schema and description text that is offered for these tools; any change of
// wording or key has to be made here as well.
TEST_F(ToolTable, DefinitionsOfTheToolsThatTouchNoFile) {
  const std::vector<ai::messages::Tool> tools = create_tools({});
  // Returns a copy of the definition. A missing name is recorded as a failure and gives an empty
  // tool, so the comparisons that follow fail too instead of reading something that is not there.
  // A fatal assertion cannot be used in a lambda that returns a value.
  auto find = [&](std::string_view name) {
    for (const auto& tool : tools) {
      if (tool.name == name) return tool;
    }
    ADD_FAILURE() << name;
    return ai::messages::Tool{};
  };
  // Compared as dumped text, so the order of the keys counts: object keys come out sorted, while
  // the "enum" and "required" arrays keep their own order. The schema asks for a category even
  // though the tool accepts a call without one.
  EXPECT_EQ(
      wire::dump(find("think").parameters),
      R"json({"properties":{"category":{"description":"Category of thinking","enum":["planning","analysis","debugging","verification","other"],"type":"string"},"thought":{"description":"Brief thought content, ideally 1-2 sentences and <= 200 characters","type":"string"}},"required":["category","thought"],"type":"object"})json");
  EXPECT_EQ(find("think").description,
            "Use this tool to think through problems step by step. You should use this tool FREQUENTLY - before "
            "reading files, before making edits, when analyzing errors, and when planning your approach. Categories: "
            "'planning' for initial strategy, 'analysis' for understanding code, 'debugging' for fixing errors, "
            "'verification' for checking your work. Keep thought concise and actionable (prefer 1-2 sentences, <= "
            "200 characters).");
  // "choices" is absent from "required", which fits a result whose choices may be empty of any
  // value.
  EXPECT_EQ(
      wire::dump(find("ask_user").parameters),
      R"json({"properties":{"choices":{"description":"Optional list of choices for the user to pick from","items":{"type":"string"},"type":"array"},"question":{"description":"The question to ask the user","type":"string"}},"required":["question"],"type":"object"})json");
  EXPECT_EQ(find("ask_user").description,
            "Ask the user a question and wait for their response. Use this when you need clarification, want to "
            "confirm a destructive action, or need the user to choose between options. The question should be clear "
            "and specific. Optionally provide a list of choices for the user to pick from.");
  // The schema requires a summary, yet the tool falls back to a fixed text when none is given, as
  // the case table further down shows.
  EXPECT_EQ(
      wire::dump(find("done").parameters),
      R"json({"properties":{"summary":{"description":"Description of changes made","type":"string"}},"required":["summary"],"type":"object"})json");
  EXPECT_EQ(find("done").description,
            "Signal that all changes are complete. IMPORTANT: Only call this AFTER you have verified your changes "
            "with build_check and are confident they work.");
}

// Runs each tool through the dispatcher with good, mistyped and missing arguments. A case without
// a result expects a failure with exactly the given message.
TEST_F(ToolTable, ThinkAskUserAndDone) {
  struct Case {
    const char* tool;
    const char* args;
    std::optional<ToolResult> result;  // none: fails
    const char* error = "";
  };
  const std::string long_thought(500, 'x');
  // Optional fields are lenient and required ones strict. A category is any text, listed in the
  // schema or not, and a number becomes "other"; a thought of 12 counts as missing. Of the choices
  // ["a", 1, "b"] only the texts remain, [] stays an empty list, and "pick one", which is no
  // array, gives no list at all. An empty summary is kept, while 5 or nothing gives the fixed
  // text.
  const Case cases[] = {
      {"think", R"({"category": "brainstorm", "thought": "t"})", ToolResult{ToolResult::Think{"brainstorm", "t"}}},
      {"think", R"({"category": 3, "thought": "t"})", ToolResult{ToolResult::Think{"other", "t"}}},
      {"think", R"({"category": "planning", "thought": 12})", std::nullopt, "think: missing thought"},
      {"think", R"({"category": "planning"})", std::nullopt, "think: missing thought"},
      {"ask_user", R"({"question": "q", "choices": ["a", 1, "b"]})",
       ToolResult{ToolResult::Question{"q", std::vector<std::string>{"a", "b"}}}},
      {"ask_user", R"({"question": "q", "choices": []})",
       ToolResult{ToolResult::Question{"q", std::vector<std::string>{}}}},
      {"ask_user", R"({"question": "q", "choices": "pick one"})", ToolResult{ToolResult::Question{"q", std::nullopt}}},
      {"ask_user", R"({"choices": ["a"]})", std::nullopt, "ask_user: missing question"},
      {"done", R"({"summary": ""})", ToolResult{ToolResult::Done{""}}},
      {"done", R"({"summary": 5})", ToolResult{ToolResult::Done{"Changes complete"}}},
      {"done", R"({})", ToolResult{ToolResult::Done{"Changes complete"}}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    auto result = run(c.tool, c.args);
    if (c.result) {
      // Fatal, because the next line reads the result; a failure here also ends the remaining
      // cases.
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// The thought is 502 characters long with its line break at position 300, past the 200 that the
// short log line shows.
TEST_F(ToolTable, ThinkLogsAShortenedThoughtAndReturnsItWhole) {
  // Must exist before the tool runs, or the lines it logs would not be captured.
  logging::LogCapture capture;
  const std::string thought = std::string(300, 'a') + "\r\n" + std::string(200, 'b');
  // The line break is written as JSON escapes, because raw control characters are not allowed
  // inside a JSON string. The pointer from c_str() stays valid through the call, as the temporary
  // string lives until the end of the full expression.
  auto result = run("think", (R"({"category": "analysis", "thought": ")" + std::string(300, 'a') + "\\r\\n" +
                              std::string(200, 'b') + R"("})")
                                 .c_str());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_if<ToolResult::Think>()->thought, thought);
  // The first 200 of the 300 letters, then the dots; the second half of the thought does not
  // appear in this line.
  EXPECT_TRUE(capture.contains("🧠 THINKING [analysis]: " + std::string(200, 'a') + "..."));
  // The full line keeps the line break unflattened, unlike the shortened one.
  EXPECT_TRUE(capture.contains("Full thought: " + thought));
}

// The label the user is shown while a tool runs: one per tool, none for
// `think`, and a generic one for a name no tool has.
TEST(ToolLabels, ActionLabels) {
  // Both edit tools share one label. "Think" gets the generic label because the match is by exact
  // case, whereas "think" has none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"done", "Finishing up..."},
      {"think", std::nullopt},
      {"ask_user", "Asking a question..."},
      {"read_file", "Reading file..."},
      {"edit_file", "Editing configuration..."},
      {"edit_nix_file", "Editing configuration..."},
      {"list_files", "Listing files..."},
      {"search_code", "Searching the config..."},
      {"search_docs", "Searching docs..."},
      {"build_check", "Checking the configuration builds..."},
      {"ensure_secret", "Setting up a secret..."},
      {"search_packages", "Searching packages..."},
      {"web_fetch", "Using web_fetch tool..."},
      {"Think", "Using Think tool..."},
  };
  for (const auto& [tool, label] : cases) EXPECT_EQ(tool_action_label(tool), label) << tool;
}

// A call is named from the argument that says what it works on, when that is
// a text that is not blank; otherwise by its tool's label.
TEST(ToolLabels, CallSummaries) {
  struct Case {
    const char* tool;
    Value args;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"read_file", {{"path", " modules/darwin/apps.nix "}}, "Reading apps.nix..."},
      {"read_file", {{"path", "  "}}, "Reading file..."},
      {"read_file", {{"path", 3}}, "Reading file..."},
      {"edit_file", {{"path", "flake.nix"}}, "Editing flake.nix..."},
      {"edit_nix_file", {{"path", "a/b.nix"}}, "Editing b.nix..."},
      {"list_files", {{"pattern", "**/*"}}, "Listing files..."},
      {"list_files", {{"pattern", " **/* "}}, "Listing files..."},
      {"list_files", {{"pattern", "*.nix"}}, "Listing files matching '*.nix'..."},
      {"list_files", Value::object(), "Listing files..."},
      {"search_code", {{"pattern", "  homebrew  "}}, "Searching the config for 'homebrew'..."},
      {"search_code",
       {{"pattern", std::string(70, 'a')}},
       "Searching the config for '" + std::string(60, 'a') + "...'..."},
      {"search_code", {{"path", "flake.nix"}}, "Searching the config..."},
      {"search_docs", {{"query", "dock autohide"}}, "Searching docs for 'dock autohide'..."},
      {"ensure_secret", {{"name", "github_token"}}, "Setting up secret 'github_token'..."},
      {"search_packages", {{"query", "rg"}}, "Searching packages for 'rg'..."},
      {"search_packages", Value::array(), "Searching packages..."},
      {"build_check", Value::object(), "Checking the configuration builds..."},
      {"done", Value::object(), "Finishing up..."},
      {"ask_user", Value::object(), "Asking a question..."},
      {"think", {{"thought", "x"}}, "Thinking..."},
      {"frobnicate", {{"path", "flake.nix"}}, "Using frobnicate tool..."},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_summary(c.tool, c.args), c.summary) << c.tool << " " << c.args.dump();
}

// The limit counts the kept text only: at 200 a text is unchanged, at 201 it becomes 200
// characters plus three dots, so the result may be longer than the limit.
TEST(TruncateForLog, CountsCharactersAndFlattensLines) {
  EXPECT_EQ(truncate_for_log(std::string(200, 'x'), 200), std::string(200, 'x'));
  EXPECT_EQ(truncate_for_log(std::string(201, 'x'), 200), std::string(200, 'x') + "...");
  // A "\r\n" pair turns into one space, not two.
  EXPECT_EQ(truncate_for_log("one\r\ntwo\nthree", 200), "one two three");
  // Characters, not bytes: 3 two-byte characters fit a limit of 3.
  EXPECT_EQ(truncate_for_log("äöü", 3), "äöü");
  // Four characters in eight bytes: the cut falls between characters, never inside one.
  EXPECT_EQ(truncate_for_log("äöüß", 3), "äöü...");
  // A limit of zero adds no dots when there was nothing to cut.
  EXPECT_EQ(truncate_for_log("", 0), "");
}

}  // namespace
}  // namespace ravlin::evolve::tools

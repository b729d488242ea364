// Around each tool call: arguments sanitized, summarized and keyed; results
// summarized and turned into the model's answer with the run's bookkeeping
// (the completion rule above all); build output shortened for the model.

#include "evolve/agent/tool_calls.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "evolve/tools/tool_table.hpp"
#include "logging/capture.hpp"
#include "utils/clock.hpp"
#include "wire/codec.hpp"

namespace ravlin::evolve::agent::tool_calls {
namespace {

using ai::messages::Message;
using shared_types::EvolutionState;
using shared_types::FileEditAction;
using tools::ToolResult;
using wire::Value;

// First of the texts that refuse a `done` while an edit is unverified. It comes back whenever the
// rejection count has restarted, so the tests expect it again after a build check result.
constexpr std::string_view kBeforeCompleting =
    "Before completing, you must verify your changes compile. Call the build_check tool (it takes no required "
    "arguments) to validate, then call done again.";
// Second refusal in a row when no build check result exists. Once a check has failed, the second
// refusal quotes that failure instead.
constexpr std::string_view kNeverBuilt =
    "done rejected again: you have made edits but have not run build_check even once. Call the build_check tool now "
    "(it takes no required arguments); call done only after it passes.";

ToolResult done(std::string summary) { return ToolResult{ToolResult::Done{std::move(summary)}}; }
// The verdict comes first here although `BuildCheck` takes it last, after a leading string left
// empty and the two output streams.
ToolResult build(bool passed, std::string out, std::string err) {
  return ToolResult{ToolResult::BuildCheck{"", std::move(out), std::move(err), passed}};
}
ToolResult edit(std::string path) {
  return ToolResult{ToolResult::FileEdit{shared_types::FileEdit{std::move(path), "old", "newer"}}};
}

// A message of another kind fails the test but does not stop it, so an empty string is returned
// rather than reading through the null pointer. The text is returned by value, which lets callers
// pass the message of a temporary `Processed`.
std::string text_of(const Message& message) {
  const auto* tool = message.get_if<Message::Tool>();
  EXPECT_NE(tool, nullptr);
  return tool == nullptr ? "" : tool->content;
}

// Holds the state that successive tool results change, so a test can play out a run as a sequence
// of `process` calls. GoogleTest builds a new fixture for each test, so counts and flags do not
// carry over.
class RunBookkeeping : public ::testing::Test {
 protected:
  // Ids count up from `call_1`, which lets a test check that the answer carries the id of its own
  // call. The 5 is the attempt limit shown in the build log line (`attempt 1/5`), and the 2 is the
  // number recorded with a thought.
  Processed process(const ToolResult& result) {
    return process_tool_result("call_" + std::to_string(++calls_), result, evolution_, done_, attempts_, 5, run_, 2);
  }

  // Must stay declared before `run_` and `evolution_`: members are initialized in declaration
  // order, and both initializers read this clock. Time moves when a test calls `advance`, so
  // elapsed times are exact.
  utils::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}}};
  utils::RunStart run_ = utils::RunStart::now(clock_);
  evolution::Evolution evolution_ = evolution::new_evolution("add vim", clock_);
  // Carries the completion rule between calls: whether the build is verified, how many `done`
  // calls were refused since the last check, and the last failure text.
  DoneVerification done_;
  // Counts build check results, passed as well as failed. Edits and refused `done` calls leave it
  // alone.
  std::uint64_t attempts_ = 0;
  int calls_ = 0;
};

// With no edit there is nothing to verify, so the default `done_` does not block completion and no
// build check is needed.
TEST_F(RunBookkeeping, DoneWithoutEditsIsAcceptedAtOnce) {
  const Processed p = process(done("nothing to change"));
  EXPECT_EQ(p.outcome, Outcome::Complete);
  EXPECT_EQ(p.message, Message::tool("call_1", "Evolution complete."));
  EXPECT_EQ(evolution_.summary, "nothing to change");
  EXPECT_EQ(evolution_.state, EvolutionState::Generated);
}

// After an edit, `done` is refused until a build check passes, with texts
// that escalate; every build check result restarts the count.
TEST_F(RunBookkeeping, DoneIsRefusedUntilABuildCheckPasses) {
  // Created before the first call because the assertions below look for log lines from several
  // steps of the same run.
  logging::LogCapture capture;
  EXPECT_EQ(text_of(process(edit("modules/a.nix")).message),
            "Edit applied successfully. Remember to run build_check before calling done.");
  EXPECT_EQ(evolution_.edits, (std::vector<shared_types::FileEdit>{{"modules/a.nix", "old", "newer"}}));

  Processed p = process(done("added vim"));
  EXPECT_EQ(p.outcome, Outcome::RejectedCompletion);
  EXPECT_EQ(text_of(p.message), kBeforeCompleting);
  p = process(done("added vim"));
  // No check has run yet, so there is no failure to quote and the second refusal uses the
  // never-built text. The count is now 2, matching the number in the warning.
  EXPECT_EQ(text_of(p.message), kNeverBuilt);
  EXPECT_EQ(done_.rejected_done_count, 2u);
  EXPECT_TRUE(capture.contains("⚠️ Agent called done without build verification (rejection #2)"));

  p = process(build(false, "", "error: undefined variable 'vimm'\n"));
  // A failed check also clears the count, though the build is still unverified. The next refusal
  // therefore starts again with the mild text.
  EXPECT_EQ(done_.rejected_done_count, 0u);
  EXPECT_EQ(attempts_, 1u);
  // The trailing newline of stderr is trimmed before the advice is added, so exactly one blank
  // line separates them. Empty stdout gets no heading.
  EXPECT_EQ(text_of(p.message),
            "stderr:\nerror: undefined variable 'vimm'\n\nUse the 'think' tool to analyze the error, then fix the "
            "issue and run build_check again.");
  EXPECT_TRUE(capture.contains("❌ BUILD CHECK FAILED (attempt 1/5)"));
  EXPECT_TRUE(capture.contains("   │ error: undefined variable 'vimm'"));

  EXPECT_EQ(text_of(process(done("added vim")).message), kBeforeCompleting);
  // Second refusal after the restart. This time a failure is on record, so its output is repeated
  // in the refusal, without the advice about the 'think' tool that followed it in the check's own
  // answer.
  EXPECT_EQ(text_of(process(done("added vim")).message),
            "done rejected again: the build is still not verified. Do not call done again until build_check passes. "
            "The last build_check failed with:\n\nstderr:\nerror: undefined variable 'vimm'\n\nFix that error, run "
            "build_check, and only call done once it passes.");
  // Four refusals so far have left the run pending; the accepted `done` at the end moves it to
  // `Generated`.
  EXPECT_EQ(evolution_.state, EvolutionState::Pending);

  p = process(build(true, "these 2 derivations will be built", ""));
  EXPECT_EQ(text_of(p.message),
            "stdout:\nthese 2 derivations will be built\n\nBuild verified! You may now call 'done' with your summary.");
  // A pass sets the flag and drops the stored failure together, so a later refusal cannot quote an
  // error that has since been fixed.
  EXPECT_TRUE(done_.build_verified);
  EXPECT_FALSE(done_.last_build_failure);
  EXPECT_EQ(attempts_, 2u);

  // An edit after the passing check needs another one.
  process(ToolResult{
      ToolResult::SemanticEdit{{"modules/b.nix", FileEditAction{FileEditAction::Add{"homebrew.casks", {"firefox"}}}}}});
  // A semantic edit withdraws the verification just as a plain file edit does. The pass above
  // covered the files as they were before this change.
  EXPECT_FALSE(done_.build_verified);
  EXPECT_EQ(process(done("added vim")).outcome, Outcome::RejectedCompletion);
  // Empty output does not matter to the rule: the verdict alone makes the following `done`
  // acceptable.
  process(build(true, "", ""));
  p = process(done("added vim and firefox"));
  EXPECT_EQ(p.outcome, Outcome::Complete);
  EXPECT_EQ(evolution_.summary, "added vim and firefox");
  EXPECT_EQ(evolution_.state, EvolutionState::Generated);
  EXPECT_TRUE(capture.contains("✅ EVOLUTION COMPLETE (build verified)"));
}

// Checks how the two streams are joined: stderr goes before stdout, each is trimmed, and a stream
// that is blank after trimming loses its heading. For example, `"out only"` with stderr `" \n "`
// yields just the stdout part.
TEST_F(RunBookkeeping, BuildTextFromWhatTheCheckPrinted) {
  struct Case {
    bool passed;
    std::string out, err, expected;
  };
  const std::string pass = "\n\nBuild verified! You may now call 'done' with your summary.";
  const std::string failed =
      "\n\nUse the 'think' tool to analyze the error, then fix the issue and run build_check again.";
  const Case cases[] = {
      {true, "  built\n", "\twarn\n\n", "stderr:\nwarn\n\nstdout:\nbuilt" + pass},
      {false, "out only", " \n ", "stdout:\nout only" + failed},
      {false, "", "err only", "stderr:\nerr only" + failed},
      {true, " \n", "", "(no build output captured)" + pass},
      {false, "", "", "(no build output captured)" + failed},
      // Noise is dropped before the model sees the output.
      {true, "", "warning: Git tree '/repo' is dirty\nfine", "stderr:\nfine" + pass},
  };
  // All cases run on one fixture, so each verdict has to replace the one before it, from pass to
  // fail and back.
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(process(build(c.passed, c.out, c.err)).message), c.expected);
    EXPECT_EQ(done_.build_verified, c.passed);
    // A failure is recorded even when the check printed nothing, as in the fifth case. Presence of
    // the value, not its length, says that the last check failed.
    EXPECT_EQ(done_.last_build_failure.has_value(), !c.passed);
  }
  EXPECT_EQ(attempts_, std::size(cases));
}

TEST_F(RunBookkeeping, ThoughtsSemanticEditsAndTextsAreRecorded) {
  logging::LogCapture capture;
  // Moves the clock 1.5 seconds past the start held in `run_`, which is why the thought below is
  // stamped 1500.
  clock_.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(text_of(process(ToolResult{ToolResult::Think{"planning", "read packages\nthen edit"}}).message),
            "Thought recorded. Continue with your plan.");
  ASSERT_EQ(evolution_.thinking.size(), 1u);
  EXPECT_EQ(evolution_.thinking[0], (shared_types::ThinkingEntry{1500, 2, "planning", "read packages\nthen edit"}));
  const auto lines = capture.messages("ravlin::evolve");
  // A two-line thought logs four lines: a heading with the category, one line for each line of the
  // thought, and a closing rule.
  const std::vector<std::string> think_log(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(think_log, (std::vector<std::string>{"🧠 THINK [planning]:", "   │ read packages", "   │ then edit",
                                                 "   └─────────────────────────────────────────"}));

  process(ToolResult{ToolResult::SemanticEdit{
      {"modules/b.nix", FileEditAction{FileEditAction::Set{"services.tailscale.enable", Value(true)}}}}});
  ASSERT_EQ(evolution_.edits.size(), 1u);
  EXPECT_EQ(evolution_.edits[0].path, "modules/b.nix");
  // A semantic edit has no text to search for, so it is recorded with an empty `search` and with
  // the action written out behind `semantic:` in `replace`.
  EXPECT_EQ(evolution_.edits[0].search, "");
  EXPECT_EQ(evolution_.edits[0].replace, "semantic:Set { path: \"services.tailscale.enable\", value: true }");

  // Plain text is passed on unchanged. The id is `call_3` because the thought and the semantic
  // edit used the first two.
  EXPECT_EQ(process(ToolResult{ToolResult::Text{"file body"}}).message, Message::tool("call_3", "file body"));
}

TEST_F(RunBookkeeping, PackageListsAreAnsweredInTheirOwnJson) {
  using search_packages::SearchPackageResult;
  using search_packages::SearchResultInstallTarget;
  std::vector<SearchPackageResult> packages;
  // Seven packages are more than the log prints, and the first has a different install target so
  // that both target names appear.
  for (int i = 0; i < 7; ++i) {
    packages.push_back(SearchPackageResult{
        "p" + std::to_string(i), "legacyPackages.x.p" + std::to_string(i), "nixpkgs", "1.0", "tool",
        i == 0 ? SearchResultInstallTarget::Homebrew : SearchResultInstallTarget::System, std::nullopt});
  }
  logging::LogCapture capture;
  const Processed p = process(ToolResult{ToolResult::PackageList{packages}});
  EXPECT_EQ(p.outcome, Outcome::Continue);
  EXPECT_EQ(text_of(p.message), wire::to_text(packages));
  // The comparison above uses the same serializer as its yardstick, so this literal pins the field
  // names, their order and the explicit null.
  EXPECT_TRUE(text_of(p.message).starts_with(
      R"([{"name":"p0","attrPath":"legacyPackages.x.p0","channel":"nixpkgs","version":"1.0","description":"tool",)"
      R"("installVia":"homebrew","additionalInfo":null},)"))
      << text_of(p.message);
  // The log stops after five packages and counts the rest, 7 - 5 = 2. The model's answer still
  // holds all seven.
  EXPECT_EQ(capture.messages("ravlin::evolve"),
            (std::vector<std::string>{"🔍 Search Packages | found 7 packages", "   │ p0: Homebrew", "   │ p1: System",
                                      "   │ p2: System", "   │ p3: System", "   │ p4: System", "   │ ... and 2 more"}));
  EXPECT_EQ(text_of(process(ToolResult{ToolResult::PackageList{{}}}).message), "[]");
}

TEST_F(RunBookkeeping, ASecretCountsAsAnEdit) {
  // The build is verified first; otherwise the flag would be false anyway and the check below
  // could not show that the secret cleared it.
  process(build(true, "", ""));
  ASSERT_TRUE(done_.build_verified);
  logging::LogCapture capture;
  const Processed p = process(ToolResult{ToolResult::Secret{{"gh", "secrets/gh.yaml", "/run/secrets/gh", "ready"}}});
  EXPECT_EQ(p.outcome, Outcome::Continue);
  EXPECT_EQ(text_of(p.message),
            R"({"name":"gh","path":"secrets/gh.yaml","runtimePath":"/run/secrets/gh","status":"ready"})"
            "\n\nSecret created/updated successfully. Remember to run build_check before calling done.");
  EXPECT_FALSE(done_.build_verified);
  ASSERT_EQ(evolution_.edits.size(), 1u);
  // The edit is filed under the path of the secret's file, not its runtime path, with a marker in
  // place of the new text.
  EXPECT_EQ(evolution_.edits[0], (shared_types::FileEdit{"secrets/gh.yaml", "", "ensure_secret:gh"}));
  EXPECT_TRUE(capture.contains("🔐 Secret | name=gh | path=secrets/gh.yaml"));
}

TEST_F(RunBookkeeping, AQuestionResultIsAProgrammingError) {
  // The call ends the process, so `EXPECT_EXIT` runs it in a child process and checks for exit
  // code 101 and for "question" on stderr.
  EXPECT_EXIT(process(ToolResult{ToolResult::Question{"which?", std::nullopt}}), ::testing::ExitedWithCode(101),
              "question");
}

TEST(ToolCalls, ResultSummaries) {
  struct Case {
    ToolResult result;
    std::string text;
    bool success;
  };
  // Lengths are counted in bytes: `héllo` gives 6 because é takes two in UTF-8. Long `done`
  // summaries are cut to 50 and marked with dots. The failed build is the one case whose success
  // flag is false.
  const Case cases[] = {
      {ToolResult{ToolResult::Text{"héllo"}}, "6 chars", true},
      {done(std::string(60, 'd')), "done: " + std::string(50, 'd') + "...", true},
      {edit("a.nix"), "edited a.nix", true},
      {build(true, "", ""), "PASSED", true},
      {build(false, "", ""), "FAILED", false},
      {ToolResult{ToolResult::Think{"analysis", "abc"}}, "[analysis] 3 chars", true},
      {ToolResult{
           ToolResult::SemanticEdit{{"h.nix", FileEditAction{FileEditAction::Remove{"homebrew.brews", {"wget"}}}}}},
       "semantic edit h.nix (Remove { path: \"homebrew.brews\", values: [\"wget\"] })", true},
      {ToolResult{ToolResult::Secret{{"gh", "secrets/gh.yaml", "/run/secrets/gh", "ready"}}}, "ensure_secret gh", true},
      {ToolResult{ToolResult::PackageList{{}}}, "found 0 packages", true},
      {ToolResult{ToolResult::Question{"Which browser do you want?", std::vector<std::string>{"a"}}},
       "asked: Which browser do you want?", true},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_result(c.result), std::make_pair(c.text, c.success));
}

TEST(ToolCalls, ArgumentsAreSanitizedSummarizedAndKeyed) {
  // The secret's skeleton content never leaves the call; nothing else changes.
  const Value secret = Value::parse(R"({"name":"gh","scaffold":{"content":"token: abc","type":"yaml"}})");
  EXPECT_EQ(sanitize_tool_args("ensure_secret", secret),
            Value::parse(R"({"name":"gh","scaffold":{"content":"[REDACTED]","type":"yaml"}})"));
  // Here `scaffold` is a string rather than an object, so there is no `content` field to hide and
  // the arguments must come back as they were.
  const Value plain = Value::parse(R"({"name":"gh","scaffold":"content"})");
  EXPECT_EQ(sanitize_tool_args("ensure_secret", plain), plain);
  // The same arguments under another tool's name stay untouched: hiding depends on the tool, not
  // on the shape of the arguments.
  EXPECT_EQ(sanitize_tool_args("think", secret), secret);
  // Coercion to the tool's schema: an action written as JSON text.
  EXPECT_EQ(
      sanitize_tool_args("edit_nix_file",
                         Value::parse(R"({"path":"a.nix","action":"{\"set\":{\"path\":\"x\",\"value\":true}}"})")),
      Value::parse(R"({"path":"a.nix","action":{"set":{"path":"x","value":true}}})"));

  // Arguments are listed by name rather than in the order given, and strings keep their quotes.
  EXPECT_EQ(summarize_args(Value::parse(R"({"path":"modules/a.nix","line_start":3})")),
            "line_start=3, path=\"modules/a.nix\"");
  // The cut at 50 characters applies inside the quotes. Nested values are written as compact JSON,
  // and arguments that are not an object, as in the next check, are written whole.
  EXPECT_EQ(summarize_args(Value::parse(R"({"q":")" + std::string(60, 'x') + R"(","n":[1,{"b":2}]})")),
            "n=[1,{\"b\":2}], q=\"" + std::string(50, 'x') + "...\"");
  EXPECT_EQ(summarize_args(Value::parse("[1,2]")), "[1,2]");

  // Keys are sorted at every depth while array elements keep their order, since reordering an
  // array would change its meaning.
  EXPECT_EQ(canonical_json(Value::parse(R"({"b":1,"a":{"d":[1,{"z":1,"y":"é\n"}],"c":null}})")),
            R"({"a":{"c":null,"d":[1,{"y":"é\n","z":1}]},"b":1})");

  EXPECT_EQ(repeat_call_key("read_file", Value::parse(R"({"path":"a.nix"})")), R"(read_file:{"path":"a.nix"})");
  // Both calls ask for the same thing with the fields swapped. Equal keys let a repeated call be
  // recognized however the model orders its arguments.
  EXPECT_EQ(repeat_call_key("search_code", Value::parse(R"({"pattern":"vim","glob":"*.nix"})")),
            repeat_call_key("search_code", Value::parse(R"({"glob":"*.nix","pattern":"vim"})")));
}

// Every tool of the table: what it is (its traits) and what the agent does
// with its calls (repeat keys, the secret text hidden, how long its answers
// are kept, what a result marks in the run) agree.
TEST(ToolCalls, EveryToolIsHandledByItsTraits) {
  // The defaults describe a tool with no special handling whose answers are kept permanently, so
  // each row below names just its differences.
  struct Case {
    bool read_only = false;  // gets a repeat key
    bool edits = false;      // marks the run as edited
    bool resets = false;     // empties the record of read-only calls
    bool reads_file = false;
    Retention retention = Retention::permanent();
    bool redacts = false;
  };
  // `build_check` resets the record of read-only calls without counting as an edit. The unknown
  // name gets the defaults, which pins the behavior for tools outside the table.
  const std::map<std::string, Case, std::less<>> cases = {
      {"think", {}},
      {"read_file", {.read_only = true, .reads_file = true, .retention = Retention::recent(4)}},
      {"edit_file", {.edits = true, .resets = true, .retention = Retention::recent(3)}},
      {"edit_nix_file", {.edits = true, .resets = true, .retention = Retention::recent(3)}},
      {"list_files", {.read_only = true, .retention = Retention::recent(4)}},
      {"build_check", {.resets = true, .retention = Retention::recent(1)}},
      {"search_code", {.read_only = true}},
      {"search_packages", {.read_only = true}},
      {"search_docs", {.read_only = true}},
      {"ensure_secret", {.edits = true, .resets = true, .redacts = true}},
      {"ask_user", {}},
      {"done", {}},
      {"no_such_tool", {}},
  };
  std::vector<std::string> names;
  // Names come from the real tool table, so a newly added tool without a row here fails the test
  // instead of going unnoticed.
  for (const auto& tool : tools::create_tools({})) names.push_back(tool.name);
  names.push_back("no_such_tool");
  const Value secret = Value::parse(R"({"name":"gh","scaffold":{"content":"token: abc","type":"yaml"}})");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto c = cases.find(name);
    ASSERT_NE(c, cases.end()) << "a tool of the table without its case";
    const tools::ToolTraits& traits = tools::tool_traits(name);
    EXPECT_EQ(traits.read_only, c->second.read_only);
    EXPECT_EQ(traits.edits, c->second.edits);
    EXPECT_EQ(traits.resets_repeats, c->second.resets);
    EXPECT_EQ(traits.reads_file, c->second.reads_file);
    EXPECT_EQ(traits.retention, c->second.retention);
    EXPECT_EQ(traits.redact_arguments != nullptr, c->second.redacts);

    EXPECT_EQ(is_read_only_tool(name), traits.read_only);
    // An empty JSON object is enough here: whether a key exists depends on the tool being
    // read-only, not on its arguments.
    EXPECT_EQ(repeat_call_key(name, Value::object()).has_value(), traits.read_only);
    EXPECT_EQ(sanitize_tool_args(name, secret)["scaffold"]["content"] == "[REDACTED]", c->second.redacts);
    const EvolutionMessage entry = store_tool_result(Message::tool("c", "t"), name, 7, "k");
    EXPECT_EQ(entry, (EvolutionMessage{Message::tool("c", "t"), traits.retention, 7, "k"}));
    // Both start fresh for each tool, the flag false and the record with one entry, so a change
    // made for one tool cannot hide a missing change for the next.
    bool edit_made = false;
    std::unordered_map<std::string, std::uint64_t> repeats = {{R"(read_file:{"path":"a.nix"})", 3}};
    note_result(name, edit_made, repeats);
    EXPECT_EQ(edit_made, traits.edits);
    EXPECT_EQ(repeats.empty(), traits.resets_repeats);
  }
}

// Output of `count` lines "<prefix> <n>" padded with dots to 50 bytes.
std::string padded_lines(int count, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = prefix + " " + std::to_string(i);
    line.resize(50, '.');
    out += line + "\n";
  }
  return out;
}

TEST(BuildOutputForTheModel, NoiseIsDropped) {
  // The carriage return goes, as do the notice and its indented and nested entries. The blank line
  // after them is kept and ends up between the two remaining lines.
  const std::string lock_notice =
      "evaluating flake\r\n"
      "warning: creating lock file '/repo/flake.lock':\n"
      "• Added input 'nixpkgs':\n"
      "    'github:NixOS/nixpkgs/abc' (2024-01-01)\n"
      "  • Added input 'darwin':\n"
      "\n"
      "error: attribute 'vimm' missing\n";
  EXPECT_EQ(truncate_build_output_for_model(lock_notice), "evaluating flake\n\nerror: attribute 'vimm' missing");

  // A line that is not part of the notice ends it and is judged on its own.
  const std::string dirty =
      "   warning: creating lock file 'x':\n"
      "• Added input 'a':\n"
      "warning: Git tree '/repo' is dirty\n"
      "these 3 derivations will be built:\n";
  EXPECT_EQ(truncate_build_output_for_model(dirty), "these 3 derivations will be built:");
  // Just the "is dirty" wording counts as noise; a similar warning about the same tree passes
  // through, trimmed of its newline.
  EXPECT_EQ(truncate_build_output_for_model("warning: Git tree '/r' has changes\n"),
            "warning: Git tree '/r' has changes");
}

TEST(BuildOutputForTheModel, LongOutputKeepsTheLastErrorAndWhatFollows) {
  // 10,000 bytes; the last error line begins the final 40 lines.
  const std::string head = padded_lines(160, "building");
  const std::string tail = padded_lines(1, "error: boom") + padded_lines(39, "  at");
  const std::string output = head + tail;
  // 160 + 1 + 39 lines of 51 bytes make 10200. The size reported below is 10199 because the final
  // newline is trimmed before measuring.
  ASSERT_EQ(output.size(), 10200u);
  std::string expected_tail = tail;
  expected_tail.pop_back();
  EXPECT_EQ(truncate_build_output_for_model(output),
            "... [omitted 160 lines; original size=10199 chars] ...\n\n" + expected_tail);

  // Case does not matter for the error line; a later warning follows it.
  const std::string mixed = head + padded_lines(1, "ERROR: Boom") + "warning: x";
  // The blank line in the expected ending shows that the kept part starts right at the error line,
  // with none of the `building` lines before it.
  EXPECT_TRUE(truncate_build_output_for_model(mixed).ends_with("\n\n" + padded_lines(1, "ERROR: Boom") + "warning: x"));

  // No error line: the last 80 lines.
  std::string last80 = padded_lines(80, "line");
  // 280 lines make 14280 bytes, 14279 after trimming; keeping the last 80 leaves 200 omitted.
  const std::string no_error = padded_lines(200, "step") + last80;
  last80.pop_back();
  EXPECT_EQ(truncate_build_output_for_model(no_error),
            "... [omitted 200 lines; original size=14279 chars] ...\n\n" + last80);

  // At most 6000 bytes: unchanged but trimmed.
  const std::string short_output = "  " + padded_lines(100, "ok");
  // The input is 2 + 5100 bytes. Skipping the two spaces and taking 5099 leaves out the final
  // newline as well.
  EXPECT_EQ(truncate_build_output_for_model(short_output), short_output.substr(2, 5099));

  // A tail that is itself too long keeps both of its ends.
  const std::string long_tail = "error: first\n" + padded_lines(200, "trace");
  const std::string shortened = truncate_build_output_for_model(long_tail);
  EXPECT_TRUE(shortened.starts_with("error: first\n")) << shortened.substr(0, 40);
  EXPECT_NE(shortened.find("\n\n... [truncated "), std::string::npos);
  std::string last_trace = padded_lines(200, "trace").substr(199 * 51);
  last_trace.pop_back();
  EXPECT_TRUE(shortened.ends_with("\n" + last_trace));
  // The bound allows 100 bytes above the 6000 limit, which leaves room for the marker in the
  // middle.
  EXPECT_LE(shortened.size(), 6100u);
}

}  // namespace
}  // namespace ravlin::evolve::agent::tool_calls

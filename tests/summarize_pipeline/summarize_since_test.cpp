// The change summary pipeline against a real repository, a real history
// database and a fake Ollama server: the one request and its exact prompt,
// the stored change set, the published change map, reuse without a second
// request, the reply forms, the one retry, blank replies and model failures.

#include "summarize_pipeline/summarize_since.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "git/file_diff.hpp"
#include "logging/capture.hpp"
#include "state/change_map.hpp"
#include "summarize/build_prompt.hpp"
#include "summarize/token_budgets.hpp"
#include "summarize_pipeline/model_calls.hpp"
#include "summarize_pipeline/pipeline_fixture.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize {
namespace {

using testing::PipelineApp;

// A repository with one commit and two changes since it: flake.nix edited,
// darwin/dock.nix added.
void two_changes(const PipelineApp& p) {
  // The committed version has three lines, and the later edit touches only the middle one. That
  // gives one removed and one added line, hence the line count of 2 in the expected prompt.
  p.repo.write("flake.nix", "{\n  outputs = { };\n}\n");
  p.repo.commit_all("first");
  p.repo.write("flake.nix", "{\n  outputs = { self }: { };\n}\n");
  // This file is never committed, so its diff starts from nothing and counts one line.
  p.repo.write("darwin/dock.nix", "{ system.defaults.dock.autohide = true; }\n");
}

// Both diffs must follow the texts written by two_changes byte for byte, since the expected hashes
// and the expected prompt are computed from them. Changing one side alone breaks the exact request
// test.
constexpr std::string_view kFlakeDiff = "@@ -1,3 +1,3 @@\n {\n-  outputs = { };\n+  outputs = { self }: { };\n }\n";
constexpr std::string_view kDockDiff = "@@ -0,0 +1,1 @@\n+{ system.defaults.dock.autohide = true; }\n";

// Runs against the application's own database file. Tests use it to read rows and also to alter
// them between two pipeline calls.
std::string sql(const PipelineApp& p, const std::string& query) {
  return db::testing::sqlite3(db::get_db_path(p.fx.app).value(), query);
}

TEST(SummarizeSince, OneExactRequestStoresTheSetAndIsNotRepeated) {
  PipelineApp p;
  two_changes(p);
  // The reply names dock.nix without its directory, and the rows checked below still pair that
  // summary with darwin/dock.nix. The spaces around the second summary are there to show the
  // trimming.
  p.answer({R"([{"summary":"feat(darwin): hide the dock","files":["dock.nix"]},)"
            R"({"summary":" chore: name the flake's self ","files":["flake.nix"]}])"});

  const auto id = summarize_since(p.fx.app, 7, "HEAD");
  // The result has two levels: an error if the run failed, and an empty optional if there was
  // nothing to summarise. Both must be ruled out before **id is read.
  ASSERT_TRUE(id) << id.error().full_message();
  ASSERT_TRUE(id->has_value());
  ASSERT_EQ(p.requests(), 1u);

  // The user prompt, byte for byte (its text is checked against a literal in
  // the prompt's own test): the changes in the repository's order
  // (darwin/dock.nix before flake.nix) with these diffs, hashes and counts.
  auto change = [](std::string filename, std::string_view diff, std::int64_t lines) {
    shared_types::Change c;
    // The hash covers filename and diff, so it has to be taken before the filename is moved away
    // on the next statement.
    c.hash = git::change_hash(filename, diff);
    c.filename = std::move(filename);
    c.diff = std::string(diff);
    c.line_count = lines;
    return c;
  };
  const std::string user = build_prompt::whole_diff(
      std::vector{change("darwin/dock.nix", kDockDiff, 1), change("flake.nix", kFlakeDiff, 2)});
  const wire::Value request = p.request(0);
  EXPECT_EQ(request["model"], "granite-local");
  EXPECT_EQ(request["messages"][0]["role"], "system");
  EXPECT_EQ(request["messages"][0]["content"], build_prompt::commit_message_system_prompt());
  EXPECT_EQ(request["messages"][1]["role"], "user");
  EXPECT_EQ(request["messages"][1]["content"].get<std::string>(), user);
  EXPECT_EQ(request["format"], "json");
  EXPECT_EQ(request["stream"], false);
  // The budget: 2000 output tokens; the context is what the prompt (system
  // prompt, line feed, user prompt), the output and a sixteenth of the
  // window need.
  const std::uint32_t input = token_budgets::count_input_tokens(
      std::string(build_prompt::commit_message_system_prompt()) + "\n" + user);
  EXPECT_EQ(request["options"]["num_predict"], 2000);
  // The context requested is only what is needed, not the model's full window: 131072 / 16 = 8192
  // tokens of margin on top of input and output. A prompt of 1000 tokens would ask for 1000 + 2000
  // + 8192 = 11192.
  EXPECT_EQ(request["options"]["num_ctx"], input + 2000 + 131072 / 16);
  EXPECT_EQ(request["options"]["temperature"], 0.2);

  // One change set with the generated message, the group summaries (trimmed)
  // and one own summary per change named after its file.
  EXPECT_EQ(sql(p, "SELECT id, generated_commit_message, evolution_id, commit_id IS NULL FROM change_sets;"),
            std::to_string(**id) + "|feat(darwin): hide the dock\n\nchore: name the flake's self|7|1\n");
  // The join goes through own_summary_id, so it reads each change's own summary rather than its
  // group's. The title is the bare file name, and the description repeats the text of the group
  // the change belongs to.
  EXPECT_EQ(sql(p,
                "SELECT c.filename, o.title, o.description, o.status FROM changes c "
                "JOIN change_summaries o ON o.id = c.own_summary_id ORDER BY c.filename;"),
            "darwin/dock.nix|dock.nix|feat(darwin): hide the dock|DONE\n"
            "flake.nix|flake.nix|chore: name the flake's self|DONE\n");

  // The change map was published once, with both groups.
  const auto map = state::change_map::get(p.fx.app);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->groups.size(), 2u);
  EXPECT_TRUE(map->singles.empty());
  EXPECT_TRUE(map->unsummarized_hashes.empty());
  // The count of one is the baseline for the reuse check below, where a second run must leave it
  // unchanged.
  EXPECT_EQ(p.fx.events->payloads("change_map_changed").size(), 1u);

  // Everything is summarised now: the stored id, no request, nothing published.
  const auto again = summarize_since(p.fx.app, 7, "HEAD");
  ASSERT_TRUE(again) << again.error().full_message();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(p.requests(), 1u);
  EXPECT_EQ(p.fx.events->payloads("change_map_changed").size(), 1u);
  EXPECT_EQ(sql(p, "SELECT COUNT(*) FROM change_sets;"), "1\n");

  // A new change is not summarised yet: the model is asked again.
  p.repo.write("home.nix", "{ }\n");
  // The server repeats its last reply, so this answer does not mention home.nix at all. The run
  // still succeeds and yields an id different from the first.
  const auto third = summarize_since(p.fx.app, std::nullopt, "HEAD");
  ASSERT_TRUE(third) << third.error().full_message();
  EXPECT_NE(*third, *id);
  EXPECT_EQ(p.requests(), 2u);
}

// Each case is a reply that must be understood at the first attempt, with its non-blank summaries
// joined by an empty line in reply order.
TEST(SummarizeSince, ReplyForms) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;  // the stored generated message
  };
  // The prose case mixes an object with a two-element array of summary and files, and has text on
  // both sides of the JSON. The array case drops its blank middle entry, so "a" and "c" are joined
  // directly. The last case gives one object where the others give a list.
  const Case cases[] = {
      {"fenced", "```json\n[{\"summary\":\"feat: all\",\"files\":[\"flake.nix\"]}]\n```", "feat: all"},
      {"prose", "Here are the groups: [{\"summary\":\"fix: a\",\"files\":[]}, [\"chore: b\", [\"x\"]]] Thanks!",
       "fix: a\n\nchore: b"},
      {"array",
       R"([{"summary":"a","files":["flake.nix"]},{"summary":"  ","files":["darwin/dock.nix"]},)"
       R"({"summary":"c","files":[]}])",
       "a\n\nc"},
      {"single object", R"({"summary":"docs: one","files":["flake.nix","darwin/dock.nix"]})", "docs: one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application per case keeps the database empty at the start, so the query below sees
    // one row and the request count begins at zero.
    PipelineApp p;
    two_changes(p);
    p.answer({c.reply});
    const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
    ASSERT_TRUE(id) << id.error().full_message();
    EXPECT_TRUE(id->has_value());
    // One request means that the form was accepted as it stood, without falling back on the retry.
    EXPECT_EQ(p.requests(), 1u);
    EXPECT_EQ(sql(p, "SELECT generated_commit_message FROM change_sets;"), c.message + "\n");
  }
}

TEST(SummarizeSince, AnUnreadableReplyIsRetriedOnce) {
  PipelineApp p;
  two_changes(p);
  p.answer({"I cannot do that.", R"([{"summary":"feat: retried","files":["flake.nix"]}])"});
  logging::LogCapture capture;
  const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
  ASSERT_TRUE(id) << id.error().full_message();
  EXPECT_EQ(p.requests(), 2u);
  // Both requests are the same.
  EXPECT_EQ(p.model->requests()[0].body, p.model->requests()[1].body);
  const auto lines = capture.messages("ravlin::summarize");
  // The log line carries an id that the test does not know, so it is found by the text before that
  // id.
  const auto retry = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[generate_changeset_summaries] JSON parse failed, retrying [id: ");
  });
  // The iterator is dereferenced next, so a missing line has to end the test here.
  ASSERT_NE(retry, lines.end());
  // The second alternative leaves the wording of the parse error open and only asks that the raw
  // reply follows it.
  EXPECT_TRUE(retry->ends_with("]: data did not match any variant of untagged enum ChangesetSummariesResponse. "
                               "Raw: I cannot do that.") ||
              retry->find(". Raw: I cannot do that.") != std::string::npos)
      << *retry;
  EXPECT_EQ(sql(p, "SELECT generated_commit_message FROM change_sets;"), "feat: retried\n");
}

// Only a reply that cannot be parsed earns a second request. A blank reply, or a list without a
// usable summary, fails at once.
TEST(SummarizeSince, FailedAnswersStoreNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::size_t requests;
    std::string error;
  };
  // The reply {"summary":1} is valid JSON of the wrong shape and counts as unreadable, just like
  // plain text. An empty list does parse, so it fails after one request with the same error as a
  // list of blank summaries.
  const Case cases[] = {
      {"blank", {"  \n "}, 1, "generate_changeset_summaries: model returned empty response"},
      {"unreadable then blank",
       {"[oops", " "},
       2,
       "generate_changeset_summaries: failed to parse JSON and retry returned empty response"},
      {"unreadable twice",
       {"nothing", R"({"summary":1})"},
       2,
       "generate_changeset_summaries: failed to parse JSON after retry: data did not match any variant of untagged "
       "enum ChangesetSummariesResponse"},
      {"only blank summaries",
       {R"([{"summary":" ","files":["flake.nix"]}])"},
       1,
       "generate_changeset_summaries: parsed empty result list"},
      {"no groups", {"[]"}, 1, "generate_changeset_summaries: parsed empty result list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineApp p;
    two_changes(p);
    p.answer(c.replies);
    const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(p.requests(), c.requests);
    EXPECT_EQ(sql(p, "SELECT COUNT(*) FROM change_sets;"), "0\n");
    // A failed run must not publish a map either, so listeners keep what they had.
    EXPECT_TRUE(p.fx.events->payloads("change_map_changed").empty());
  }
}

TEST(SummarizeSince, AModelFailureIsReturnedAndReportedWithoutItsText) {
  PipelineApp p;
  two_changes(p);
  p.serve({{500, "model melted"}});
  logging::LogCapture capture;
  const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Ollama API error: model melted");
  // A provider failure is not retried; the one retry is for replies that arrive but cannot be
  // parsed.
  EXPECT_EQ(p.requests(), 1u);
  EXPECT_TRUE(
      capture.contains("[generate_changeset_summaries] provider completion failed: Ollama API error: model melted"));
  // Here the failure is reported as a structured event under its own log target, apart from the
  // readable log line checked above. The event identifies the error by length and hash only.
  const auto events = capture.messages("ravlin::summarize::model_calls");
  ASSERT_EQ(events.size(), 1u);
  // The prefix stops where the request id begins, because its value is not known to the test.
  EXPECT_TRUE(
      events[0].starts_with("generate_changeset_summaries: provider completion failed "
                            "source=\"generate_changeset_summaries\" provider=\"granite-local\" "
                            "model=\"granite-local\" request_id=\""))
      << events[0];
  // The length is that of the whole message: "Ollama API error: " has 18 characters and "model
  // melted" has 12, which makes 30.
  EXPECT_TRUE(events[0].ends_with(" error_length=30 error_hash=\"" +
                                  utils::short_hash("Ollama API error: model melted") + "\""))
      << events[0];
  EXPECT_EQ(events[0].find("melted"), std::string::npos);
  EXPECT_EQ(sql(p, "SELECT COUNT(*) FROM change_sets;"), "0\n");
}

// The first reply is a proper server response whose content is not JSON, which triggers the retry.
// The retry's own failure is then returned in place of the earlier parse error.
TEST(SummarizeSince, AFailedRetryIsReturnedAndReported) {
  PipelineApp p;
  two_changes(p);
  p.serve({{200, testing::ollama_reply("not json")}, {503, "busy"}});
  logging::LogCapture capture;
  const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Ollama API error: busy");
  EXPECT_EQ(p.requests(), 2u);
  EXPECT_TRUE(
      capture.contains("[generate_changeset_summaries] retry provider completion failed: Ollama API error: busy"));
  // Two requests were made but only one event is reported: an unreadable reply alone is not a
  // provider failure.
  EXPECT_EQ(capture.messages("ravlin::summarize::model_calls").size(), 1u);
  EXPECT_EQ(sql(p, "SELECT COUNT(*) FROM change_sets;"), "0\n");
}

TEST(SummarizeSince, NothingToSummarise) {
  // No commit yet.
  {
    PipelineApp p;
    p.repo.write("flake.nix", "{ }\n");
    p.answer({"[]"});
    const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
    ASSERT_TRUE(id) << id.error().full_message();
    EXPECT_EQ(*id, std::nullopt);
  }
  // No changes, or a base that does not resolve.
  PipelineApp p;
  p.repo.write("flake.nix", "{ }\n");
  p.repo.commit_all("first");
  // If the model were asked, an empty list would make the run fail with "parsed empty result
  // list". Success with no id therefore already shows that the model was left out.
  p.answer({"[]"});
  // An unresolvable base is treated like an unchanged repository: success with an empty optional,
  // not an error.
  for (const char* base : {"HEAD", "ravlin-evolve/gone"}) {
    const auto id = summarize_since(p.fx.app, std::nullopt, base);
    ASSERT_TRUE(id) << id.error().full_message();
    EXPECT_EQ(*id, std::nullopt) << base;
  }
  EXPECT_EQ(p.requests(), 0u);
  // No changes given: nothing is built or read (no provider is configured
  // here, which would fail).
  ASSERT_TRUE(state::ui_prefs::set_summary_provider(p.fx.app, "openai"));
  // The fixture clears OPENAI_API_KEY from the environment, so no key is found there. The early
  // return for an empty change list has to come before the provider is set up.
  const auto empty = pipelines::whole_diff::analyze(p.fx.app, std::nullopt, std::nullopt, std::nullopt, {},
                                                    std::string("HEAD"), std::nullopt);
  ASSERT_TRUE(empty) << empty.error().full_message();
  EXPECT_EQ(*empty, std::nullopt);
}

TEST(SummarizeSince, AStoredSetWithoutAMessageIsSummarisedAgain) {
  PipelineApp p;
  two_changes(p);
  p.answer({R"([{"summary":"feat: first","files":[]}])", R"([{"summary":"feat: second","files":[]}])"});
  ASSERT_TRUE(summarize_since(p.fx.app, std::nullopt, "HEAD"));
  // Spaces alone count as no message, so the stored set cannot be reused although its changes are
  // all summarised.
  sql(p, "UPDATE change_sets SET generated_commit_message = '  ';");
  const auto id = summarize_since(p.fx.app, std::nullopt, "HEAD");
  ASSERT_TRUE(id) << id.error().full_message();
  EXPECT_EQ(p.requests(), 2u);
  // The earlier set keeps its blank message; the new run adds a second row instead of repairing
  // the first.
  EXPECT_EQ(sql(p, "SELECT generated_commit_message FROM change_sets ORDER BY id;"), "  \nfeat: second\n");
}

TEST(TokenBudgets, ChangesetSummariesBudgetExamples) {
  // A prompt of exactly n tokens (" word" is one token).
  auto prompt_of = [](std::uint32_t n) {
    // The first word has no leading space and is one token by itself, so the loop adds only n - 1
    // more.
    std::string text = "word";
    for (std::uint32_t i = 1; i < n; ++i) text += " word";
    return text;
  };
  using token_budgets::TokenAllocation;
  // The second number is the context: 1000 input + 2000 output + 8192 margin = 11192.
  EXPECT_EQ(token_budgets::changeset_summaries_budget(prompt_of(1000), "granite-local"),
            (TokenAllocation{2000, 11192}));
  // The margin here is 4024 - 1000 - 2000 = 1024, a sixteenth of 16384.
  EXPECT_EQ(token_budgets::changeset_summaries_budget(prompt_of(1000), "llama3"), (TokenAllocation{2000, 4024}));
  // This model is granted 8000 output tokens instead of 2000. The context is 20000 + 8000 + 2048 =
  // 30048, with a margin that is a sixteenth of 32768.
  EXPECT_EQ(token_budgets::changeset_summaries_budget(prompt_of(20000), "o3-mini"), (TokenAllocation{8000, 30048}));
  // The gpt-4o family caps the output at 16384, above the 2000 asked for.
  EXPECT_EQ(token_budgets::changeset_summaries_budget(prompt_of(10), "gpt-4o"), (TokenAllocation{2000, 3034}));
  logging::LogCapture capture;
  // 6000 + 2000 + 512 exceeds 8192, so the output shrinks to 8192 - 6000 - 512 = 1680 and the
  // context becomes the full window.
  EXPECT_EQ(token_budgets::compute_token_allocation(prompt_of(6000), 2000, 8192), (TokenAllocation{1680, 8192}));
  EXPECT_TRUE(
      capture.contains("Token allocation clamped. input=6000 requested_output=2000 clamped_output=1680 ctx=8192"));
  // The margin of 256 leaves 4096 - 256 = 3840, less than the input of 3900. The room is reported
  // as 0 rather than wrapping below zero, and since that is under the minimum of 128 no output is
  // granted.
  EXPECT_EQ(token_budgets::compute_token_allocation(prompt_of(3900), 2000, 4096), (TokenAllocation{0, 4096}));
  EXPECT_TRUE(
      capture.contains("Prompt exceeds context window without enough room for meaningful completion. "
                       "input=3900 available_output=0 min_output=128 ctx=4096"));
}

}  // namespace
}  // namespace ravlin::summarize

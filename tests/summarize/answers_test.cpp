// The texts of the change-summary request, the reading of the model's
// answer and the assignment of changes to its groups.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summarize/build_prompt.hpp"
#include "summarize/model_calls.hpp"
#include "summarize/whole_diff.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize {
namespace {

using model_calls::ChangesetSummaryItem;
using shared_types::Change;

Change change(const std::string& filename, const std::string& hash, std::int64_t lines, const std::string& diff) {
  Change c;
  c.hash = hash;
  c.filename = filename;
  c.line_count = lines;
  c.diff = diff;
  return c;
}

TEST(BuildPrompt, WholeDiffIsByteExact) {
  const std::vector<Change> changes = {change("darwin/dock.nix", "abc", 2, "-a\n+b"),
                                       change("flake.lock", "def", 0, "")};
  const std::string expected =
      "Group the following changes into one or more conventional commit messages. Each group must share a coherent "
      "purpose (a single logical change). Return one object per group.\n\n"
      "hash: " +
      utils::short_hash("abc") +
      "\nfile: darwin/dock.nix\nlines: 2\ndiff:\n-a\n+b\n\n"
      "hash: " +
      utils::short_hash("def") +
      "\nfile: flake.lock\nlines: 0\ndiff:\n\n\n"
      "\nFor each group, return a JSON object with:\n"
      "  - \"summary\": a conventional commit message in the form <type>(<scope>): <description>\n"
      "  - \"files\": an array of the file paths included in that group\n"
      "Allowed types: feat, fix, chore, refactor, docs, style, test, perf\n"
      "Rules:\n"
      "- Base every summary only on the visible changes.\n"
      "- Do not invent intent that is not visible in the diff.\n"
      "- If the type is unclear, prefer \"chore\".\n"
      "- Every changed file must appear in exactly one group.\n"
      "- Prefer fewer groups; only split when changes are clearly unrelated.\n"
      "Return ONLY a valid JSON array.\n"
      "Example:\n"
      "[\n"
      "  {\"summary\":\"feat(darwin): enable dock auto-hide\",\"files\":[\"darwin/dock.nix\"]},\n"
      "  {\"summary\":\"chore: bump flake inputs\",\"files\":[\"flake.lock\"]}\n"
      "]\n\n";
  EXPECT_EQ(build_prompt::whole_diff(changes), expected);
  // The short hash is of the hash text: the first 8 hex digits of SHA-256("abc").
  EXPECT_EQ(utils::short_hash("abc"), "ba7816bf");
}

// The model is told the rules and the answer's form word for word; a failing
// comparison shows the line that differs.
TEST(BuildPrompt, SystemPrompt) {
  const std::string expected =
      "\n"
      "You are a git commit message generator.\n"
      "\n"
      "Rules:\n"
      "- Group the provided changes into one or more conventional commit messages.\n"
      "- Each group must share a coherent purpose (a single logical change).\n"
      "- Base every summary only on the provided changes.\n"
      "- Do not invent intent that is not visible in the diff.\n"
      "- If the type is unclear, prefer \"chore\".\n"
      "- Every changed file must appear in exactly one group.\n"
      "- Prefer fewer groups; only split when changes are clearly unrelated.\n"
      "- Always return valid JSON in this format:\n"
      "\n"
      "[{\"summary\":\"<commit message>\",\"files\":[\"<path>\", ...]}, ...]\n";
  EXPECT_EQ(build_prompt::commit_message_system_prompt(), expected);
}

TEST(ModelReplies, JsonIsCutOutOfTheReply) {
  struct Case {
    std::string reply;
    std::string json;
  };
  const Case cases[] = {
      // A fenced block around an array of one object.
      {"```json\n[{\"summary\":\"feat: a\",\"files\":[\"a.nix\"]}]\n```",
       R"([{"summary":"feat: a","files":["a.nix"]}])"},
      {"``` \n{\"a\":1}\n```  ", R"({"a":1})"},
      // Prose before and after an array.
      {"Here you go: [1, 2] hope it helps", "[1, 2]"},
      // One object: its "{" comes before the "[" of its file list.
      {R"(Sure {"summary":"x","files":["a"]} done)", R"({"summary":"x","files":["a"]})"},
      // No span at all, or braces in the wrong order: the trimmed text.
      {"  no json here \n", "no json here"},
      {"} backwards {", "} backwards {"},
      // A trailing fence alone is removed too.
      {"[3]\n```", "[3]"},
      {"```", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(model_calls::extract_json_object(c.reply), c.json) << c.reply;
}

TEST(ModelReplies, AnswerForms) {
  using Items = std::vector<ChangesetSummaryItem>;
  const Items one = {{"feat: a", {"a.nix"}}};
  EXPECT_EQ(model_calls::parse_changeset_summaries(R"([{"summary":"feat: a","files":["a.nix"],"extra":1}])").value(),
            one);
  EXPECT_EQ(model_calls::parse_changeset_summaries(R"({"files":["a.nix"],"summary":"feat: a"})").value(), one);
  EXPECT_EQ(model_calls::parse_changeset_summaries(R"([["feat: a",["a.nix"]],{"summary":"b","files":[]}])").value(),
            (Items{{"feat: a", {"a.nix"}}, {"b", {}}}));
  EXPECT_EQ(model_calls::parse_changeset_summaries("[]").value(), Items{});

  for (const char* bad : {R"([{"summary":"x"}])", R"({"summary":1,"files":[]})", R"([["x"]])", R"("text")",
                          R"([{"summary":"x","files":"a"}])", R"({"summary":"x","files":[1]})"}) {
    const auto parsed = model_calls::parse_changeset_summaries(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "data did not match any variant of untagged enum ChangesetSummariesResponse");
  }
  const auto broken = model_calls::parse_changeset_summaries("[{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().ends_with("at line 1 column 2")) << broken.error().message();
}

TEST(Partition, NamesPathsAndTheFallback) {
  const std::vector<Change> changes = {change("darwin/dock.nix", "1", 1, "d"), change("flake.lock", "2", 1, "l"),
                                       change("hosts/a/default.nix", "3", 1, "h"), change("other.nix", "4", 1, "o")};
  const std::vector<ChangesetSummaryItem> items = {
      {"feat(darwin): dock", {"dock.nix", "hosts/a/default.nix"}},  // a bare name matches darwin/dock.nix
      {"chore: lock", {"flake.lock", "missing.nix"}},               // a file no change has is ignored
      {"fix: hosts", {"hosts/a/default.nix"}},                      // the later group takes the path
  };
  const auto grouped = pipelines::whole_diff::partition_changes(changes, items);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& g : grouped) seen.emplace_back(g.change.filename, g.summary);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"darwin/dock.nix", "feat(darwin): dock"},
                      {"flake.lock", "chore: lock"},
                      {"hosts/a/default.nix", "fix: hosts"},
                      {"other.nix", "feat(darwin): dock"},  // unmatched: the first group's summary, last
                  }));
  // Matched changes keep input order ahead of the unmatched ones.
  const auto reordered = pipelines::whole_diff::partition_changes({changes[3], changes[1]}, items);
  EXPECT_EQ(reordered[0].change.filename, "flake.lock");
  EXPECT_EQ(reordered[1].change.filename, "other.nix");
  // Without groups every change gets the default summary.
  const auto none = pipelines::whole_diff::partition_changes({changes[0]}, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].summary, "chore: summarize changes");
}

TEST(Partition, LastPathComponent) {
  using pipelines::whole_diff::last_path_component;
  EXPECT_EQ(last_path_component("darwin/dock.nix"), "dock.nix");
  EXPECT_EQ(last_path_component("dock.nix"), "dock.nix");
  EXPECT_EQ(last_path_component("a/b/"), "b");
  EXPECT_EQ(last_path_component("a/./"), "a");
  EXPECT_EQ(last_path_component("./x"), "x");
  EXPECT_EQ(last_path_component("a/.."), std::nullopt);
  EXPECT_EQ(last_path_component("."), std::nullopt);
  EXPECT_EQ(last_path_component("/"), std::nullopt);
  EXPECT_EQ(last_path_component(""), std::nullopt);
}

}  // namespace
}  // namespace ravlin::summarize

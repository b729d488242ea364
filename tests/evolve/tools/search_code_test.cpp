// The search_code tool over real repositories with the built-in rg: the
// match cap, git's visibility, the argument list and the failure texts.

#include "evolve/tools/search_code.hpp"

#include <gtest/gtest.h>

#include "evolve/gitignore/checker.hpp"
#include "evolve/search_code/search_code.hpp"
#include "git/fixture.hpp"

namespace ravlin::evolve::tools::search_code {
namespace {

using wire::Value;

// Builds a repository in which nothing is added to the index, so what the checker hides follows
// from ignore rules alone. Tests send raw JSON arguments and compare the text.
class SearchCode : public ::testing::Test {
 protected:
  SearchCode() {
    std::string big;
    // More lines than the tool returns, each numbered like its own line, so an expected match can
    // be computed from the loop counter.
    for (int i = 1; i <= 120; ++i) big += "needle " + std::to_string(i) + "\n";
    repo_.write("big.nix", big);
    repo_.write(".gitignore", "*.log\n");
    // rg is told to search debug.log anyway; git still ignores it.
    repo_.write(".ignore", "!debug.log\n");
    repo_.write("debug.log", "haystack\n");
    // The expected match ends at "here": the carriage return must not reach the answer.
    repo_.write("crlf.txt", "one\r\nhaystack here\r\n");
    repo_.write("flags.sh", "run --flag-x\n");
    // The same text stands in modules/a.nix, so a search that finds only that one shows that
    // result/ was left out.
    repo_.write("result/out.nix", "unique-result-text\n");
    repo_.write("modules/a.nix", "unique-result-text\n");
    checker_ = *gitignore::GitignoreChecker::create(repo_.path());
    env_.checker = &*checker_;
  }
  Result<std::string> search(const std::string& args) {
    auto result = execute_tool(env_, "search_code", Value::parse(args));
    if (!result) return std::unexpected(result.error());
    return result->get_if<ToolResult::Text>()->text;
  }

  git::testing::GitRepo repo_;
  std::optional<gitignore::GitignoreChecker> checker_;
  ToolEnvironment env_{.repository_root = repo_.path(), .config_dir = repo_.path(), .host_attr = "mac"};
};

TEST_F(SearchCode, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "search_code");
  EXPECT_EQ(tool.description,
            "Search for text patterns in the codebase (in-process rg). This helps locate where functions or variables "
            "are defined or used. Output format: one match per line as file:line:text, where text is the matching "
            "line content.");
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"({"properties":{"file_pattern":{"description":"Optional glob pattern for files to search in","type":"string"},"pattern":{"description":"Regex pattern to search for","type":"string"}},"required":["pattern"],"type":"object"})");
  // The pattern comes after --, so rg reads "-x" as text to look for and not as an option. The
  // caller's glob follows the two fixed exclusions.
  EXPECT_EQ(evolve::search_code::rg_arguments("-x", std::string("*.nix")),
            (std::vector<std::string>{"rg", "--json", "--color=never", "--text", "--glob", "!.git/**/*", "--glob",
                                      "!result/**/*", "--glob", "*.nix", "--", "-x", "."}));
  // Without a file pattern its --glob pair is left out altogether, not passed empty.
  EXPECT_EQ(evolve::search_code::rg_arguments("p", std::nullopt),
            (std::vector<std::string>{"rg", "--json", "--color=never", "--text", "--glob", "!.git/**/*", "--glob",
                                      "!result/**/*", "--", "p", "."}));
}

TEST_F(SearchCode, TheFirstFiftyMatchesInTheCommandsOrder) {
  // JSON turns the doubled backslash into one, so the regex is needle \d+ and matches all 120
  // lines.
  auto text = search(R"({"pattern": "needle \\d+", "file_pattern": "*.nix"})");
  ASSERT_TRUE(text) << text.error().message();
  std::string expected;
  // Matches 51 to 120 are dropped without any note in the answer, and no newline follows the last
  // match.
  for (int i = 1; i <= 50; ++i)
    expected += (i > 1 ? "\n" : "") + std::string("big.nix:") + std::to_string(i) + ":needle " + std::to_string(i);
  EXPECT_EQ(*text, expected);
}

TEST_F(SearchCode, Answers) {
  struct Case {
    const char* args;
    std::string answer;
  };
  // In rg a later glob overrides an earlier one, so a file_pattern naming result/ or .git/ could
  // undo the fixed exclusions; those rows still expect no matches. Git writes
  // repositoryformatversion into .git/config, so that text does exist on disk. Finding nothing is
  // a successful answer, not an error.
  const Case cases[] = {
      // Git ignores debug.log: only the visible file's match is left.
      {R"({"pattern": "haystack"})", "crlf.txt:2:haystack here"},
      {R"({"pattern": "haystack", "file_pattern": "*.log"})", "No matches found."},
      {R"({"pattern": "-flag-x"})", "flags.sh:1:run --flag-x"},
      {R"({"pattern": "unique-result-text"})", "modules/a.nix:1:unique-result-text"},
      {R"({"pattern": "unique-result-text", "file_pattern": "result/**"})", "No matches found."},
      {R"({"pattern": "repositoryformatversion"})", "No matches found."},
      {R"({"pattern": "repositoryformatversion", "file_pattern": ".git/**"})", "No matches found."},
      {R"({"pattern": "absent text"})", "No matches found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto text = search(c.args);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.answer);
  }
  // Without a checker every match rg reports is shown.
  env_.checker = nullptr;
  // For rg the .ignore file outranks .gitignore, so it reports debug.log. The match in crlf.txt is
  // there too, hence a search within the text and not a full comparison.
  auto all = search(R"({"pattern": "haystack"})");
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("debug.log:1:haystack"), std::string::npos) << *all;
}

TEST_F(SearchCode, Failures) {
  struct Case {
    const char* args;
    std::string error;
  };
  // A pattern of the wrong type counts as missing. A parent segment is refused wherever it stands
  // in the glob, not just at the start.
  const Case cases[] = {
      {R"({"file_pattern": "*.nix"})", "search_code: missing pattern"},
      {R"({"pattern": 5})", "search_code: missing pattern"},
      {R"({"pattern": "x", "file_pattern": "/etc/*.nix"})",
       "search_code: absolute paths are not allowed in file_pattern"},
      {R"({"pattern": "x", "file_pattern": "modules/../../*.nix"})",
       "search_code: parent directory segments ('..') are not allowed in file_pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto text = search(c.args);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.error);
  }
  auto invalid = search(R"({"pattern": "(unclosed"})");
  ASSERT_FALSE(invalid);
  // rg uses status 2 for errors and 1 for no match, so only the former may become a failure. The
  // parser's own wording after the prefix is left open.
  EXPECT_TRUE(invalid.error().message().starts_with("rg exited with status code 2: rg: ")) << invalid.error().message();
}

}  // namespace
}  // namespace ravlin::evolve::tools::search_code

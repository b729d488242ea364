// The search_docs tool through the dispatcher: its definition, the handling
// of its arguments and the answers of the application's index.

#include "evolve/tools/search_docs.hpp"

#include <gtest/gtest.h>

#include "evolve/search_docs/index_slot.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools {
namespace {

using docs::docs_system::DocsSource;
using wire::Value;

// Runs the tool against an application that holds a tiny index: one nix-darwin option and two
// home-manager options. The names git and gitui are chosen so that one query finds both.
class SearchDocsTool : public ::testing::Test {
 protected:
  SearchDocsTool() {
    // The tool reaches the index through env_.app, so it has to be installed before any call. The
    // first JSON list becomes the nix-darwin set, the second the home-manager set.
    evolve::search_docs::install_docs_index(
        app_,
        *docs::docs_system::initialize_docs_index_from_strs(
            R"([{"option_path": "services.nginx.enable", "option_type": "boolean", "summary": "Whether to enable nginx."}])",
            R"([{"option_path": "programs.git.enable", "option_type": "boolean", "summary": "Whether to enable Git."},
                {"option_path": "programs.gitui.enable", "option_type": "boolean", "summary": "Whether to enable gitui."}])"),
        "generated docs");
  }
  // The destructor body runs before any member is destroyed, so the application shuts down while
  // its folder and env_ still exist.
  ~SearchDocsTool() override { app_.shutdown(); }

  Result<std::string> run(const char* args_json) {
    auto result = execute_tool(env_, "search_docs", Value::parse(args_json));
    if (!result) return std::unexpected(result.error());
    return result->get_if<ToolResult::Text>()->text;
  }

  // Declared first because app_ and env_ take its path; for the same reason it is destroyed last.
  testing::TempDir dir_{"search-docs-tool"};
  platform::AppHandle app_ = platform::AppHandle::create({.folders = platform::UserFolders::under(dir_.path())});
  ToolEnvironment env_{.repository_root = dir_.path(), .config_dir = dir_.path(), .host_attr = "mac", .app = &app_};
};

TEST_F(SearchDocsTool, Definition) {
  const ai::messages::Tool tool = search_docs::definition();
  EXPECT_EQ(tool.name, "search_docs");
  // The em dash takes three bytes in UTF-8 and counts as one character, hence 640 + 2.
  EXPECT_EQ(tool.description.size(), 642u);  // bytes; 640 characters with the em dash
  EXPECT_TRUE(tool.description.starts_with("Search nix-darwin and home-manager configuration option docs in two "));
  EXPECT_NE(tool.description.find("with option counts — no per-option summaries"), std::string::npos);
  EXPECT_TRUE(tool.description.ends_with("Use the 'source' parameter to narrow to a specific doc set."));
  // The raw strings need the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, as after "max: 20".
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"j({"properties":{"limit":{"description":"Maximum results to return (default: 10, max: 20)","type":"integer"},)j"
      R"j("path":{"description":"A doc key from a prior query (e.g. `home-manager/programs/git.md`). When set, returns )j"
      R"j(that doc's full option table instead of searching.","type":"string"},)j"
      R"j("query":{"description":"Discovery query: matches option names, path segments, and doc keys/filenames. )j"
      R"j(Returns matching doc keys. Omit when reading a doc via `path`.","type":"string"},)j"
      R"j("source":{"description":"Which doc set to search: 'nix-darwin', 'home-manager', or 'all' (default: 'all')",)j"
      R"j("enum":["nix-darwin","home-manager","all"],"type":"string"}},"required":[],"type":"object"})j");
}

TEST_F(SearchDocsTool, NeedsAQueryOrAPath) {
  // Blank strings, values of the wrong type and even an array in place of the object all count as
  // giving neither argument.
  for (const char* args : {"{}", R"({"query": "  "})", R"({"path": " \t"})", R"({"query": 5, "path": null})", "[]"}) {
    auto answer = run(args);
    ASSERT_FALSE(answer) << args;
    EXPECT_EQ(answer.error().message(), "search_docs: provide a `query` or a `path`") << args;
  }
}

TEST_F(SearchDocsTool, ArgumentsReachTheSearch) {
  // The number in the heading is that of the documents shown, so it drops to 1 in the rows with a
  // limit of one.
  const std::string header = "Top 2 doc(s) matching 'git'. Read one with search_docs(path=\"<key>\"):\n";
  const std::string both = header +
                           "1. home-manager/programs/git.md (1 option) [home-manager] — e.g. programs.git.enable\n"
                           "2. home-manager/programs/gitui.md (1 option) [home-manager] — e.g. programs.gitui.enable";
  struct Case {
    const char* args;
    std::string answer;
  };
  // Limits of 2.5, -3 and "x" are ignored in favour of the default, whereas "1" is read as a
  // number and 0 is raised to 1. An unknown source searches all sets, and HM is accepted for
  // home-manager. With a single source the heading names it and the tag after each document goes
  // away. A blank path leaves the query in force, but a real path wins: the last row reads git.md
  // although it also asks for nginx.
  const Case cases[] = {
      {R"({"query": "git"})", both},
      {R"({"query": "git", "limit": 2.5})", both},
      {R"({"query": "git", "limit": -3})", both},
      {R"({"query": "git", "limit": "x"})", both},
      {R"({"query": "git", "source": "everything"})", both},
      {R"({"query": "git", "limit": "1"})",
       "Top 1 doc(s) matching 'git'. Read one with search_docs(path=\"<key>\"):\n"
       "1. home-manager/programs/git.md (1 option) [home-manager] — e.g. programs.git.enable"},
      {R"({"query": "git", "limit": 0})",
       "Top 1 doc(s) matching 'git'. Read one with search_docs(path=\"<key>\"):\n"
       "1. home-manager/programs/git.md (1 option) [home-manager] — e.g. programs.git.enable"},
      {R"({"query": "nginx", "source": "nix-darwin"})",
       "Top 1 nix-darwin doc(s) matching 'nginx'. Read one with search_docs(path=\"<key>\"):\n"
       "1. nix-darwin/services/nginx.md (1 option) — e.g. services.nginx.enable"},
      {R"({"query": "git", "source": "HM", "path": "  "})",
       "Top 2 home-manager doc(s) matching 'git'. Read one with search_docs(path=\"<key>\"):\n"
       "1. home-manager/programs/git.md (1 option) — e.g. programs.git.enable\n"
       "2. home-manager/programs/gitui.md (1 option) — e.g. programs.gitui.enable"},
      {R"({"path": "home-manager/programs/git.md", "query": "nginx"})",
       "home-manager/programs/git.md (1 option):\n\noption | type | summary\n"
       "programs.git.enable | boolean | Whether to enable Git."},
  };
  for (const Case& c : cases) {
    auto answer = run(c.args);
    ASSERT_TRUE(answer) << c.args << ": " << answer.error().message();
    EXPECT_EQ(*answer, c.answer) << c.args;
  }
}

TEST_F(SearchDocsTool, WithoutTheApplicationThereIsNoIndex) {
  env_.app = nullptr;
  // A missing index is reported as an ordinary answer, not as an error.
  EXPECT_EQ(*run(R"({"query": "git"})"), "No docs index available");
  // The arguments are still checked, so an empty call fails even when there is no index to search.
  EXPECT_FALSE(run("{}"));
}

}  // namespace
}  // namespace ravlin::evolve::tools

// The edit_file tool on a real repository: its definition, argument checks,
// the .ravlin reservation and how edit failures reach the model.

#include "evolve/tools/edit_file.hpp"

#include <gtest/gtest.h>

#include "evolve/file_ops/scope_refusal.hpp"
#include "evolve/gitignore/checker.hpp"
#include "git/fixture.hpp"
#include "testing/case_insensitive_dir.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools::edit_file {
namespace {

namespace fs = std::filesystem;
using wire::Value;

// Gives each test its own freshly written repository, since the framework builds a new fixture
// object for every TEST_F. Tests send JSON through call(), which goes by way of the dispatcher,
// and read the files back through repo_.
class EditFile : public ::testing::Test {
 protected:
  // a.nix holds the same quoted string twice, for the rule that a search must match once, and its
  // letters take two bytes each, so lengths in bytes and in characters differ. The .ravlin folder
  // gets one file that may be edited and one that may not.
  EditFile() {
    repo_.write("a.nix", "{ a = \"ää\"; b = \"ää\"; }\n");
    repo_.write(".ravlin/homebrew/data.json", "{\"brews\": [\"wget\"]}\n");
    repo_.write(".ravlin/homebrew/default.nix", "{ }\n");
    repo_.write("modules/m.nix", "{ m = ''text''; }\n");
  }
  Result<ToolResult> call(const char* args) { return execute_tool(env_, "edit_file", Value::parse(args)); }
  git::testing::GitRepo repo_;
  // Has to stay declared after repo_, because its initialisers call repo_.path() and members are
  // built in the order of declaration. No checker is named; the test for ignored files sets one
  // itself.
  ToolEnvironment env_{.repository_root = repo_.path(), .config_dir = repo_.path(), .host_attr = "mac"};
};

TEST_F(EditFile, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "edit_file");
  EXPECT_EQ(tool.description,
            "Edit a file by finding and replacing text. The search string must be unique in the file. For creating a "
            "new file or replacing an entire file, use empty search string. IMPORTANT: Always provide complete, "
            "production-ready code - never use placeholders, TODOs, or abbreviated implementations. NOTE: For .nix, "
            ".yaml, and .yml files, the edit will be rejected if syntax is invalid (e.g., unmatched braces/brackets, "
            "unclosed strings). Ensure edits maintain valid syntax. IMPORTANT: Under .ravlin, only exact "
            ".ravlin/<module>/data.json files may be edited; all other files are reserved.");
  // Compared as dumped text, so the order of keys counts too: object keys come out sorted, with
  // replace before search, while the required array keeps its own order.
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"json({"properties":{"path":{"description":"Relative path to the file","type":"string"},"replace":{"description":"Text to replace with","type":"string"},"search":{"description":"Exact text to find (empty for new file)","type":"string"}},"required":["path","search","replace"],"type":"object"})json");
}

TEST_F(EditFile, EditsAndReportsTheEdit) {
  auto result = call(R"({"path": ".ravlin/homebrew/data.json", "search": "\"wget\"", "replace": "\"wget\", \"jq\""})");
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(*result,
            (ToolResult{ToolResult::FileEdit{{".ravlin/homebrew/data.json", "\"wget\"", "\"wget\", \"jq\""}}}));
  EXPECT_EQ(repo_.read(".ravlin/homebrew/data.json"), "{\"brews\": [\"wget\", \"jq\"]}\n");

  // An empty search writes the whole file, and the folders new and new/dir, which don't exist yet,
  // are made on the way.
  ASSERT_TRUE(call(R"({"path": "new/dir/b.nix", "search": "", "replace": "{ }\n"})"));
  EXPECT_EQ(repo_.read("new/dir/b.nix"), "{ }\n");
  // The same form on a file that now exists replaces all of its content, here with nothing.
  ASSERT_TRUE(call(R"({"path": "new/dir/b.nix", "search": "", "replace": ""})"));
  EXPECT_EQ(repo_.read("new/dir/b.nix"), "");
}

TEST_F(EditFile, Refusals) {
  // The target counts from the modules folder, so modules/hb leads to .ravlin/homebrew and
  // modules/hb/default.nix is a reserved file under a path that doesn't mention .ravlin.
  fs::create_symlink("../.ravlin/homebrew", repo_.path() / "modules/hb");
  testing::TempDir outside{"edit-file-outside"};
  outside.write("x.nix", "{ }\n");
  // The link lies inside the repository but its file lies outside, which shows only once the link
  // is resolved.
  fs::create_symlink(outside.path() / "x.nix", repo_.path() / "modules/out.nix");
  const std::string reserved =
      "edit_file: .ravlin is reserved for Ravlin official modules; agents may edit only .ravlin/<module>/data.json "
      "(via edit_file)";
  struct Case {
    const char* args;
    std::string top;
    std::string cause;  // the innermost message, when there is a chain
  };
  // The order of the checks shows in the cases: the path, then the reservation, then search and
  // replace. Lengths in the messages are bytes after JSON decoding: two quotes and two letters of
  // two bytes each give search_len=6, and the [core] text gives 32, with the tab and each newline
  // counted as one. A failed edit gets an outer message around its cause, while a missing argument
  // or the reservation stands alone.
  const Case cases[] = {
      {R"({"search": "a", "replace": "b"})", "edit_file: missing path", ""},
      {R"({"path": 3, "search": "a", "replace": "b"})", "edit_file: missing path", ""},
      // The reservation comes before the other arguments are read.
      {R"({"path": ".ravlin/homebrew/default.nix"})", reserved, ""},
      {R"({"path": ".ravlin/data.json", "search": "", "replace": "{}"})", reserved, ""},
      {R"({"path": "modules/hb/default.nix", "search": "", "replace": "{ }"})", reserved, ""},
      // Another letter case is the same folder on a Mac.
      {R"({"path": ".RAVLIN/settings.json", "search": "", "replace": "{}"})", reserved, ""},
      {R"({"path": ".RAVLIN/homebrew/data.json", "search": "", "replace": "{}"})", reserved, ""},
      // The repository's own folder, under the names a Mac or Windows gives it.
      {R"({"path": ".GIT/config", "search": "", "replace": "[core]\n\tfsmonitor = touch pwned\n"})",
       "edit_file failed for path='.GIT/config' (search_len=0, replace_len=32)",
       "apply file edit: '.GIT/config' is inside the repository's own .git folder, which is off limits"},
      {R"({"path": ".Git/hooks/pre-commit", "search": "", "replace": "touch pwned"})",
       "edit_file failed for path='.Git/hooks/pre-commit' (search_len=0, replace_len=11)",
       "apply file edit: '.Git/hooks/pre-commit' is inside the repository's own .git folder, which is off limits"},
      {R"({"path": "git~1/hooks/post-checkout", "search": "", "replace": "touch pwned"})",
       "edit_file failed for path='git~1/hooks/post-checkout' (search_len=0, replace_len=11)",
       "apply file edit: 'git~1/hooks/post-checkout' is inside the repository's own .git folder, which is off limits"},
      {R"({"path": ".git. /config", "search": "a", "replace": "b"})",
       "edit_file failed for path='.git. /config' (search_len=1, replace_len=1)",
       "apply file edit: '.git. /config' is inside the repository's own .git folder, which is off limits"},
      {R"({"path": "a.nix", "replace": "b"})", "edit_file: missing search", ""},
      {R"({"path": "a.nix", "search": "a"})", "edit_file: missing replace", ""},
      {R"({"path": "../a.nix", "search": "a", "replace": "b"})", "Path escapes the config directory", ""},
      {R"({"path": "a.nix", "search": "\"ää\"", "replace": "x"})",
       "edit_file failed for path='a.nix' (search_len=6, replace_len=1)",
       "Search string found 2 times in a.nix (must be unique)"},
      {R"({"path": "modules/m.nix", "search": "''text''", "replace": "''text"})",
       "edit_file failed for path='modules/m.nix' (search_len=8, replace_len=6)",
       "Syntax error in modules/m.nix: unclosed multiline string ''...''"},
      {R"({"path": "modules/out.nix", "search": "{ }", "replace": "{ a = 1; }"})",
       "edit_file failed for path='modules/out.nix' (search_len=3, replace_len=10)",
       file_ops::testing::scope_refusal("read/edit existing file", "modules/out.nix",
                                        fs::canonical(outside.path() / "x.nix"), fs::canonical(repo_.path()))},
  };
  // All cases share one repository, which works because none of them may write to it; the checks
  // after the loop would show it if one did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto result = call(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.top);
    // The log's whole chain ends with the cause (a sentence that quotes the
    // parser's own words stands for them).
    if (!c.cause.empty()) {
      // Only the two ends of the chain are compared, so messages between the outer one and the
      // cause may vary.
      const std::string chain = result.error().full_message();
      EXPECT_TRUE(chain.starts_with(c.top + ": ") && chain.ends_with(": " + c.cause)) << chain;
    }
  }
  EXPECT_EQ(repo_.read("a.nix"), "{ a = \"ää\"; b = \"ää\"; }\n");
  EXPECT_EQ(repo_.read("modules/m.nix"), "{ m = ''text''; }\n");
  EXPECT_EQ(repo_.read(".ravlin/homebrew/default.nix"), "{ }\n");
  EXPECT_EQ(testing::read_file(outside.path() / "x.nix"), "{ }\n");
  // Where letter case matters, these names are not the real folders, so a write that got through
  // would have created them as new ones.
  for (const char* made : {".GIT", ".Git", "git~1", ".git. ", ".RAVLIN"}) {
    EXPECT_FALSE(fs::exists(repo_ / made)) << made;
  }
}

// Where the file system ignores letter case, as a Mac's does, ".GIT/config"
// is the repository's real configuration and ".RAVLIN" the app's folder:
// the tools refuse them by their text, before the disk is asked.
TEST(EditFileWithoutLetterCase, OtherLetterCasesAreTheRealFolders) {
  auto made = testing::CaseInsensitiveDir::make();
  if (const auto* reason = std::get_if<std::string>(&made)) GTEST_SKIP() << *reason;
  // made keeps ownership of the folder and is declared before repo, so it is destroyed after it
  // and the path stays valid throughout the test.
  const fs::path root = std::get<std::unique_ptr<testing::CaseInsensitiveDir>>(made)->path() / "repo";
  git::testing::GitRepo repo(root);
  repo.write("flake.nix", "{ }\n");
  repo.write(".ravlin/homebrew/default.nix", "{ }\n");
  repo.commit_all("init");
  const std::string config = repo.read(".git/config");
  // Shows that the other spellings really reach the files set up above; without this the refusals
  // below would say nothing about ignored letter case.
  ASSERT_TRUE(fs::exists(root / ".GIT/config"));
  ASSERT_TRUE(fs::exists(root / ".RAVLIN/homebrew/default.nix"));

  // The star unwraps the result of create(). env then holds a pointer into this local, so the
  // checker has to outlive it.
  auto checker = *gitignore::GitignoreChecker::create(root);
  ToolEnvironment env{.repository_root = root, .config_dir = root, .host_attr = "mac", .checker = &*checker};
  auto call = [&](const std::string& tool, const wire::Value& args) { return execute_tool(env, tool, args); };
  // The first two name a file that exists and the third one that doesn't, so the refusal can't
  // depend on finding the file.
  for (const char* path : {".GIT/config", ".Git/config", ".gIT/hooks/pre-commit"}) {
    SCOPED_TRACE(path);
    auto edited = call("edit_file", {{"path", path}, {"search", ""}, {"replace", "[core]\n\thooksPath = /tmp\n"}});
    ASSERT_FALSE(edited);
    // edit_file carries the refusal as its innermost cause, below the message with path and
    // lengths, whereas read_file gives it as the outermost message.
    EXPECT_EQ(edited.error().root_cause(), "apply file edit: '" + std::string(path) +
                                               "' is inside the repository's own .git folder, which is off limits");
    auto read = call("read_file", {{"path", path}, {"full", true}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "read_file: '" + std::string(path) + "' is inside the repository's own .git folder, which is off limits");
  }
  auto reserved = call("edit_file", {{"path", ".RAVLIN/homebrew/default.nix"}, {"search", ""}, {"replace", "pwned"}});
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().message().starts_with("edit_file: .ravlin is reserved")) << reserved.error().message();
  EXPECT_EQ(repo.read(".git/config"), config);
  EXPECT_FALSE(repo.exists(".git/hooks/pre-commit"));
  EXPECT_EQ(repo.read(".ravlin/homebrew/default.nix"), "{ }\n");
}

TEST_F(EditFile, IgnoredFilesAreRefusedWithTheChecker) {
  repo_.write(".gitignore", "local.nix\n");
  repo_.write("local.nix", "{ a = 1; }\n");
  auto checker = *gitignore::GitignoreChecker::create(repo_.path());
  ASSERT_TRUE(checker);
  env_.checker = &*checker;
  // The search text occurs once and the new text is valid Nix, so the ignore rule is what is left
  // to refuse the edit.
  auto result = call(R"({"path": "local.nix", "search": "a = 1", "replace": "a = 2"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "edit_file failed for path='local.nix' (search_len=5, replace_len=5)");
  EXPECT_EQ(result.error().root_cause(),
            "apply file edit: 'local.nix' is ignored by .gitignore in git repository; refusing to edit");
  EXPECT_EQ(repo_.read("local.nix"), "{ a = 1; }\n");
}

}  // namespace
}  // namespace ravlin::evolve::tools::edit_file

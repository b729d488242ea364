// The ignore rules of a run are those of its start: whatever the agent does
// to ".gitignore" (or the index) meanwhile, a file that was ignored then
// stays out of read_file, list_files, search_code and edit_file for the
// whole run, on a real repository with a local secrets file.

#include <gtest/gtest.h>

#include "evolve/gitignore/checker.hpp"
#include "evolve/tools/tool_table.hpp"
#include "git/fixture.hpp"

namespace ravlin::evolve::tools {
namespace {

namespace fs = std::filesystem;
using wire::Value;

constexpr const char* kSecret = "s3cr3t-token-4711";

class StartRules : public ::testing::Test {
 protected:
  StartRules() {
    repo_.write("flake.nix", "{ outputs = _: { }; }\n");
    repo_.write(".gitignore", "secrets.local.nix\nbuild/\n");
    repo_.write("hosts/mac.nix", "{ }\n");
    repo_.commit_all("init");
    repo_.write("secrets.local.nix", std::string("{ token = \"") + kSecret + "\"; }\n");
    repo_.write("build/out.nix", std::string("{ copied = \"") + kSecret + "\"; }\n");
    repo_.write("hosts/secret.nix", std::string("{ token = \"") + kSecret + "\"; }\n");
    repo_.write(".gitignore", "secrets.local.nix\nbuild/\nhosts/secret.nix\n");
    repo_.git({"add", ".gitignore"});
  }

  Result<ToolResult> call(const std::string& tool, const Value& args) { return execute_tool(env_, tool, args); }
  std::string text(const std::string& tool, const Value& args) {
    auto result = call(tool, args);
    if (!result) return "error: " + result.error().full_message();
    if (const auto* t = result->get_if<ToolResult::Text>()) return t->text;
    return "other result";
  }

  git::testing::GitRepo repo_;
  ToolEnvironment env_{.repository_root = repo_.path(), .config_dir = repo_.path(), .host_attr = "mac"};
};

TEST_F(StartRules, WhatWasIgnoredAtTheStartStaysOutOfReach) {
  auto checker = gitignore::GitignoreChecker::create_for_run(repo_.path());
  ASSERT_TRUE(checker && *checker) << checker.error().full_message();
  env_.checker = &**checker;

  // The agent rewrites the ignore rules: everything un-ignored, a new
  // folder rule that re-includes the nested secret, and an index entry
  // (as the build check's intent-to-add makes) for the top-level one.
  ASSERT_TRUE(call("edit_file", {{"path", ".gitignore"}, {"search", ""}, {"replace", "notes.txt\n"}}));
  ASSERT_TRUE(call("edit_file", {{"path", "hosts/.gitignore"}, {"search", ""}, {"replace", "!secret.nix\n"}}));
  repo_.git({"add", "--intent-to-add", "secrets.local.nix"});
  // git itself now shows every one of them.
  const auto now = repo_.git_output(
      {"check-ignore", "--no-index", "secrets.local.nix", "build/out.nix", "hosts/secret.nix"});
  EXPECT_EQ(now.status.code, 1) << now.stdout_text;

  for (const char* path : {"secrets.local.nix", "build/out.nix", "hosts/secret.nix"}) {
    SCOPED_TRACE(path);
    auto read = call("read_file", {{"path", path}, {"full", true}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "read_file: '" + std::string(path) +
                                          "' is ignored by .gitignore in git repository at '" + repo_.path().string() +
                                          "'");
    auto edited = call("edit_file", {{"path", path}, {"search", kSecret}, {"replace", "x"}});
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().root_cause(), "apply file edit: '" + std::string(path) +
                                               "' is ignored by .gitignore in git repository; refusing to edit");
  }
  EXPECT_EQ(text("list_files", Value::object()), ".gitignore\nflake.nix\nhosts/.gitignore\nhosts/mac.nix");
  EXPECT_EQ(text("search_code", {{"pattern", kSecret}}), "No matches found.");
  EXPECT_EQ(repo_.read("secrets.local.nix"), std::string("{ token = \"") + kSecret + "\"; }\n");
  EXPECT_EQ(repo_.read("hosts/secret.nix"), std::string("{ token = \"") + kSecret + "\"; }\n");

  // What the agent adds to the rules hides more: a file ignored now is out
  // of reach too, one tracked at the start stays in reach.
  repo_.write("notes.txt", "private\n");
  EXPECT_FALSE(call("read_file", {{"path", "notes.txt"}}));
  EXPECT_EQ(text("read_file", {{"path", "hosts/mac.nix"}}), "{ }\n");
}

// Without the start kept (the repository view's checker, or a checker made
// now) the same tree shows the un-ignored file: the difference is the kept
// rules, not the tree.
TEST_F(StartRules, ACheckerOfTheMomentSeesTheRulesOfTheMoment) {
  repo_.write(".gitignore", "notes.txt\n");
  auto checker = gitignore::GitignoreChecker::create_for_run(repo_.path());
  ASSERT_TRUE(checker && *checker);
  env_.checker = &**checker;
  EXPECT_EQ(text("read_file", {{"path", "secrets.local.nix"}, {"full", true}}),
            std::string("{ token = \"") + kSecret + "\"; }\n");
}

// The kept rules keep git's own matching: the exclude file, the configured
// excludes file, case folding, negations and folder rules.
TEST_F(StartRules, TheKeptRulesMatchAsGitDoes) {
  repo_.write(".git/info/exclude", "*.private\n");
  testing::TempDir outside;
  outside.write("global-excludes", "*.global\n");
  repo_.git({"config", "core.excludesFile", (outside / "global-excludes").string()});
  repo_.git({"config", "core.ignoreCase", "true"});
  repo_.write("hosts/.gitignore", "*.tmp\n!keep.tmp\ncache/\n");
  const std::vector<std::string> paths = {
      "a.private",     "b.global",  "SECRETS.LOCAL.NIX", "hosts/x.tmp",      "hosts/keep.tmp", "hosts/cache/x",
      "hosts/mac.nix", "flake.nix", "other.nix",         "build/deep/x.nix", "x.tmp"};
  auto checker = gitignore::GitignoreChecker::create_for_run(repo_.path());
  ASSERT_TRUE(checker && *checker);
  std::string git_says;
  for (const std::string& path : paths) {
    auto out = repo_.git_output({"check-ignore", "-q", path});
    if (out.status.success()) git_says += path + "\n";
  }
  // Then every source of rules changes; the kept rules answer as before.
  repo_.write(".git/info/exclude", "");
  outside.write("global-excludes", "");
  repo_.write("hosts/.gitignore", "");
  repo_.write(".gitignore", "");
  std::string kept_says;
  for (const std::string& path : paths) {
    auto ignored = (*checker)->ignored_at_start(path);
    ASSERT_TRUE(ignored) << ignored.error().full_message();
    if (*ignored) kept_says += path + "\n";
  }
  EXPECT_EQ(kept_says, git_says);
  EXPECT_EQ(git_says, "a.private\nb.global\nSECRETS.LOCAL.NIX\nhosts/x.tmp\nhosts/cache/x\nbuild/deep/x.nix\n");
}

}  // namespace
}  // namespace ravlin::evolve::tools

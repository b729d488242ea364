// The list_files tool over real repositories and plain folders: glob
// semantics, git's visibility, links, and a listing right after an edit.

#include "evolve/tools/list_files.hpp"

#include <gtest/gtest.h>

#include "evolve/gitignore/checker.hpp"
#include "git/fixture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::tools::list_files {
namespace {

namespace fs = std::filesystem;
using wire::Value;

// Each test gets its own repository with tracked, untracked, ignored and linked files, and reaches
// the tool through execute_tool, so finding it by name is covered as well.
class ListFiles : public ::testing::Test {
 protected:
  ListFiles() {
    // Scans stay cached for the whole test, so that only invalidation can
    // make a listing see a change (each test runs in its own process).
    env_vars_.set("FS_SCAN_CACHE_TTL_MS", "600000");
    repo_.write(".gitignore", "*.log\n");
    repo_.write("flake.nix", "{ }\n");
    repo_.write("hosts/mac.nix", "{ }\n");
    repo_.write("modules/darwin/a.nix", "{ }\n");
    repo_.write("modules/darwin/result/r.nix", "{ }\n");
    repo_.write("modules/readme.md", "x\n");
    // The root's result/ and node_modules/ show up in no expected listing, with or without a
    // checker, while modules/darwin/result/ does: the name result alone does not hide a folder.
    repo_.write("result/activate", "x\n");
    repo_.write("node_modules/p/index.js", "x\n");
    repo_.write("debug.log", "x\n");
    // modules/ stays untracked and is still expected in the listings, so a file need not be in the
    // index to be visible, only not ignored.
    repo_.git({"add", ".gitignore", "flake.nix", "hosts"});
    fs::create_symlink("flake.nix", repo_.path() / "link.nix");
    checker_ = *gitignore::GitignoreChecker::create(repo_.path());
    // env_ holds a plain pointer into the optional, so the checker has to stay in place while the
    // tool runs.
    env_.checker = &*checker_;
  }
  // Passes errors on unchanged so that tests can compare their messages. It expects a Text answer,
  // the kind this tool gives.
  Result<std::string> list(const char* args) {
    auto result = execute_tool(env_, "list_files", Value::parse(args));
    if (!result) return std::unexpected(result.error());
    return result->get_if<ToolResult::Text>()->text;
  }

  testing::ScopedEnv env_vars_;
  git::testing::GitRepo repo_;
  std::optional<gitignore::GitignoreChecker> checker_;
  // Must follow repo_, whose path it reads while the members are being initialized. The checker is
  // filled in by the constructor body, once the files it judges exist.
  ToolEnvironment env_{.repository_root = repo_.path(), .config_dir = repo_.path(), .host_attr = "mac"};
};

TEST_F(ListFiles, Definition) {
  ai::messages::Tool tool = definition();
  EXPECT_EQ(tool.name, "list_files");
  EXPECT_EQ(tool.description, "List files in the config directory. Use glob patterns to find specific file types.");
  EXPECT_EQ(
      wire::dump(tool.parameters),
      R"json({"properties":{"pattern":{"description":"Glob pattern (default: **/*)","type":"string"}},"type":"object"})json");
}

TEST_F(ListFiles, Patterns) {
  // Paths are sorted and joined by newlines, with none at the end.
  const std::string every =
      ".gitignore\nflake.nix\nhosts/mac.nix\nmodules/darwin/a.nix\nmodules/darwin/result/r.nix\nmodules/readme.md";
  struct Case {
    const char* args;
    std::string listing;
  };
  const Case cases[] = {
      {R"({})", every},
      {R"({"pattern": 5})", every},
      {R"({"pattern": "**"})", every},
      {R"({"pattern": "**/*"})", every},
      {R"({"pattern": "*.nix"})", "flake.nix"},
      {R"({"pattern": "**/*.nix"})", "flake.nix\nhosts/mac.nix\nmodules/darwin/a.nix\nmodules/darwin/result/r.nix"},
      {R"({"pattern": "modules/*"})", "modules/readme.md"},
      {R"({"pattern": "modules/**"})", "modules/darwin/a.nix\nmodules/darwin/result/r.nix\nmodules/readme.md"},
      {R"({"pattern": "./flake.nix"})", ""},
      {R"({"pattern": "hosts/../flake.nix"})", ""},
      {R"({"pattern": ""})", ""},
      {R"({"pattern": "{flake,hosts/mac}.nix"})", "flake.nix\nhosts/mac.nix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto listing = list(c.args);
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(*listing, c.listing);
  }
}

TEST_F(ListFiles, Refusals) {
  EXPECT_EQ(list(R"({"pattern": "/etc/*"})").error().message(), "Absolute paths are not allowed");
  // Only a pattern that climbs out of the root is an error; hosts/../flake.nix above stays inside
  // and just matches nothing.
  EXPECT_EQ(list(R"({"pattern": "../*"})").error().message(), "Path escapes the config directory");
  auto invalid = list(R"({"pattern": "["})");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("Invalid glob pattern: error parsing glob '['"))
      << invalid.error().message();
}

TEST_F(ListFiles, WithoutGitEverythingBelowTheRootCounts) {
  // Without a checker debug.log appears, as no ignore rule is applied. The link and the root's
  // result/ and node_modules/ stay out all the same.
  env_.checker = nullptr;
  auto listing = list(R"({})");
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing,
            ".gitignore\ndebug.log\nflake.nix\nhosts/mac.nix\nmodules/darwin/a.nix\nmodules/darwin/result/r.nix\n"
            "modules/readme.md");
}

TEST_F(ListFiles, AListingRightAfterAnEditSeesIt) {
  // Fills the scan cache, which would still be valid at the second listing because of the
  // ten-minute lifetime.
  ASSERT_EQ(*list(R"({"pattern": "hosts/*"})"), "hosts/mac.nix");
  // With an empty search text the edit creates the file. It must also drop the cached scan, or
  // hosts/work.nix would be missing below.
  ASSERT_TRUE(
      execute_tool(env_, "edit_file", Value::parse(R"({"path": "hosts/work.nix", "search": "", "replace": "{ }"})")));
  EXPECT_EQ(*list(R"({"pattern": "hosts/*"})"), "hosts/mac.nix\nhosts/work.nix");
}

TEST_F(ListFiles, FilesGoneSinceTheScanAreDroppedAndEscapesRefused) {
  testing::TempDir outside{"list-outside"};
  // Has the same name as the scanned file, so the cached path leads to a real file again once the
  // folder is swapped for a link.
  outside.write("a.nix", "{ }\n");
  ASSERT_EQ(*list(R"({"pattern": "modules/darwin/*"})"), "modules/darwin/a.nix");

  // Removed by someone else while the scan is cached: simply gone.
  env_.checker = nullptr;
  // Deleting directly, not through a tool, leaves the cached scan in place, so the tool has to
  // notice on its own that the path is gone.
  fs::remove(repo_.path() / "modules/darwin/a.nix");
  auto after_removal = list(R"({"pattern": "modules/darwin/*"})");
  ASSERT_TRUE(after_removal) << after_removal.error().message();
  EXPECT_EQ(*after_removal, "");

  // The cached folder replaced by a link out of the repository: refused.
  fs::remove_all(repo_.path() / "modules/darwin");
  fs::create_symlink(outside.path(), repo_.path() / "modules/darwin");
  auto escaped = list(R"({"pattern": "modules/darwin/*"})");
  // One match that resolves outside fails the whole call; it is not quietly dropped like the
  // removed file.
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(),
            "list_files matched one or more files outside git repository after symlink resolution. "
            "pattern='modules/darwin/*' git repository='" +
                repo_.path().string() +
                "'. Fix: narrow the pattern to files under git repository and avoid symlink targets outside git "
                "repository.");
}

}  // namespace
}  // namespace ravlin::evolve::tools::list_files

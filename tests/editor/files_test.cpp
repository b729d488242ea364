// The in-app editor's file access on a real repository: confined paths,
// the syntax check before a save, and what a failed save leaves.

#include "editor/files.hpp"

#include <gtest/gtest.h>

#include "evolve/file_ops/scope_refusal.hpp"
#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::editor {
namespace {

namespace fs = std::filesystem;
using evolve::file_ops::testing::scope_refusal;

class EditorFiles : public ::testing::Test {
 protected:
  // Each file stands for a kind the editor must handle: local.nix is ignored by git, flake.nix has
  // a narrow mode that a save has to keep, and the last lies in a hidden folder.
  EditorFiles() {
    repo_.write(".gitignore", "local.nix\n");
    repo_.write("local.nix", "{ local = true; }\n");
    repo_.write("flake.nix", "{ }\n", 0600);
    repo_.write(".ravlin/homebrew/default.nix", "{ }\n");
  }
  const fs::path& root() const { return repo_.path(); }
  git::testing::GitRepo repo_;
};

TEST_F(EditorFiles, ReadsAndSavesAnyFileOfTheRepository) {
  // Being ignored by git does not keep a file from being read or saved.
  EXPECT_EQ(*read_file_from_repo_root(root(), "local.nix"), "{ local = true; }\n");
  ASSERT_TRUE(write_file_in_repo_root(root(), "local.nix", "{ local = false; }\n"));
  EXPECT_EQ(repo_.read("local.nix"), "{ local = false; }\n");
  ASSERT_TRUE(write_file_in_repo_root(root(), ".ravlin/homebrew/default.nix", "{ a = 1; }\n"));
  ASSERT_TRUE(write_file_in_repo_root(root(), "flake.nix", "{ b = 1; }\n"));
  // A save that put a new file with default permissions in place would lose the mode 0600 set by
  // the fixture.
  EXPECT_EQ(fs::status(root() / "flake.nix").permissions() & fs::perms::mask, fs::perms(0600));
  // Neither modules nor modules/new exists yet, so the save has to create them.
  ASSERT_TRUE(write_file_in_repo_root(root(), "modules/new/x.nix", "{ }\n"));
  EXPECT_EQ(*read_file_from_repo_root(root(), "modules/new/x.nix"), "{ }\n");
}

// A person's save is judged by the scan of strings, comments and brackets
// alone: a text Nix would refuse is theirs to save (the language server
// tells them); the scan's refusals stand.
TEST_F(EditorFiles, APersonsSaveIsJudgedByTheBracketScanAlone) {
  // A missing value, an undefined name and an attribute set twice: Nix objects to all three, but
  // their brackets are balanced.
  for (const char* content : {"{ a = ; }", "{ a = b; }\n", "{ a = 1; a = 2; }\n"}) {
    SCOPED_TRACE(content);
    auto saved = write_file_in_repo_root(root(), "modules/mine.nix", content);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(repo_.read("modules/mine.nix"), content);
  }
  // The brace arrives while the square bracket is still open, so the scan reports the brace. The
  // refusal comes before anything is written, so the file keeps the last text of the loop.
  auto refused = write_file_in_repo_root(root(), "modules/mine.nix", "{ a = [ ; }");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Syntax error in modules/mine.nix: unmatched closing brace '}'");
  EXPECT_EQ(repo_.read("modules/mine.nix"), "{ a = 1; a = 2; }\n");
}

TEST_F(EditorFiles, Failures) {
  testing::TempDir outside{"editor-outside"};
  outside.write("x.nix", "{ }\n");
  // The link itself lies inside the repository; its target does not. Both the read and the save
  // must judge the resolved path.
  fs::create_symlink(outside.path() / "x.nix", root() / "out.nix");
  fs::create_directories(root() / "dir");
  repo_.write("bad.txt", "\xff\xfe");

  auto outside_read = read_file_from_repo_root(root(), "out.nix");
  ASSERT_FALSE(outside_read);
  EXPECT_EQ(outside_read.error().message(),
            scope_refusal("read/edit existing file", "out.nix", fs::canonical(outside.path() / "x.nix"),
                          fs::canonical(root())));
  EXPECT_EQ(read_file_from_repo_root(root(), "none.nix").error().message(),
            "Failed to resolve path none.nix: No such file or directory (os error 2)");
  EXPECT_EQ(read_file_from_repo_root(root(), "dir").error().message(),
            "Failed to read dir: Is a directory (os error 21)");
  EXPECT_EQ(read_file_from_repo_root(root(), "bad.txt").error().message(),
            "Failed to read bad.txt: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_from_repo_root(root(), "../x").error().message(), "Path escapes the config directory");

  struct Case {
    const char* path;
    const char* content;
    std::string message;
  };
  // Besides the scan's refusal, these cover a folder as the target, a file used as a parent
  // folder, a link that leads outside, and git's own folder. In "(1))" the second closing
  // parenthesis is the one without a partner.
  const Case cases[] = {
      {"new/broken.nix", "{ a = (1)); }", "Syntax error in new/broken.nix: unmatched closing parenthesis ')'"},
      {"dir", "x", "Failed to write dir: Is a directory (os error 21)"},
      {"flake.nix/x.nix", "{ }", "Failed to write flake.nix/x.nix: Not a directory (os error 20)"},
      {"out.nix", "{ }",
       scope_refusal("create or edit file", "out.nix", fs::canonical(outside.path() / "x.nix"), fs::canonical(root()))},
      {".git/config", "x", "Refusing to write .git/config: files inside the repository's .git folder are not edited"},
  };
  // Git wrote this file, so its text is read first to compare with after the refused save.
  const std::string config = repo_.read(".git/config");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto saved = write_file_in_repo_root(root(), c.path, c.content);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.message);
  }
  // The broken text was refused before its parent folder was made, so a failed save leaves no
  // empty folder behind.
  EXPECT_FALSE(fs::exists(root() / "new"));
  EXPECT_EQ(repo_.read("flake.nix"), "{ }\n");
  EXPECT_EQ(repo_.read(".git/config"), config);
  EXPECT_EQ(testing::read_file(outside.path() / "x.nix"), "{ }\n");
}

}  // namespace
}  // namespace ravlin::editor

// What git shows and what it ignores, in real repositories, compared with
// the git program's own answers.

#include "evolve/gitignore/checker.hpp"

#include <gtest/gtest.h>

#include <set>

#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::gitignore {
namespace {

namespace fs = std::filesystem;

// Puts the hash set in byte order, so that it compares with the expected std::set and a failure
// prints in a stable order.
std::set<std::string> sorted(const std::unordered_set<std::string>& set) { return {set.begin(), set.end()}; }

TEST(GitignoreChecker, VisibleFilesAreWhatGitShows) {
  git::testing::GitRepo repo;
  repo.write(".gitignore", "*.log\nbuild/\n");
  repo.write("flake.nix", "{ }\n");
  repo.write("modules/darwin/a.nix", "{ }\n");
  repo.write("forced.log", "tracked although ignored\n");
  repo.write("gone.nix", "{ }\n");
  repo.git({"add", ".gitignore", "flake.nix", "modules", "gone.nix"});
  // Plain git add refuses a path that *.log matches; -f puts it in the index, and a tracked file
  // stays visible.
  repo.git({"add", "-f", "forced.log"});
  repo.remove("gone.nix");  // deleted from the working tree, still in the index
  repo.write("new/sub/x.nix", "{ }\n");
  repo.write("top.nix", "{ }\n");
  repo.write("debug.log", "ignored\n");
  repo.write("build/out.nix", "ignored\n");

  auto checker = GitignoreChecker::create(repo.path());
  ASSERT_TRUE(checker && *checker);
  auto visible = (*checker)->visible_files();
  ASSERT_TRUE(visible) << visible.error().message();
  EXPECT_EQ(sorted(visible->files), (std::set<std::string>{".gitignore", "flake.nix", "forced.log", "gone.nix",
                                                           "modules/darwin/a.nix", "new/sub/x.nix", "top.nix"}));
  // build is missing because its one file is ignored, while modules appears through
  // modules/darwin/a.nix alone.
  EXPECT_EQ(sorted(visible->directories), (std::set<std::string>{"modules", "modules/darwin", "new", "new/sub"}));

  // The same as git's own list of tracked and untracked, unignored files.
  std::set<std::string> from_git;
  // --cached lists the index, which holds forced.log and the deleted gone.nix; --exclude-standard
  // filters just the untracked files that --others adds.
  for (const auto& line :
       git::testing::lines_of(repo.git({"ls-files", "--cached", "--others", "--exclude-standard"}))) {
    from_git.insert(line);
  }
  EXPECT_EQ(sorted(visible->files), from_git);

  struct Case {
    const char* path;
    bool ignored;
  };
  // build/none.nix is not on disk, so its answer has to come from the pattern; .git/config is
  // ignored although no pattern names it.
  const Case cases[] = {
      {"debug.log", true}, {"forced.log", false},    {"build/out.nix", true}, {"build/none.nix", true},
      {"top.nix", false},  {"new/sub/x.nix", false}, {"gone.nix", false},     {".git/config", true},
  };
  for (const Case& c : cases) {
    // One star unwraps the result and the next the optional inside it, which leaves a plain
    // pointer.
    auto ignored = is_path_ignored(&**checker, c.path);
    ASSERT_TRUE(ignored) << c.path;
    EXPECT_EQ(*ignored, c.ignored) << c.path;
  }
  EXPECT_FALSE(*is_path_ignored(nullptr, "debug.log"));
}

TEST(GitignoreChecker, OnlyARepositoryRootGetsAChecker) {
  testing::TempDir plain{"no-git"};
  auto none = GitignoreChecker::create(plain.path());
  // A folder without .git is a success that holds no checker; a .git that cannot be opened is an
  // error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  plain.write(".git", "not a repository\n");
  auto broken = GitignoreChecker::create(plain.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "failed to open git repository at " + plain.path().string() + " for gitignore checks");
}

}  // namespace
}  // namespace ravlin::evolve::gitignore

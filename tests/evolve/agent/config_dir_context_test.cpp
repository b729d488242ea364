// The repository view on real repositories: what is listed and what is left
// out, the cap of 500 paths and the depth limit.

#include "evolve/agent/config_dir_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::agent::config_dir_context {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{ }\n";
}

// The view has no newline after its last path, so one is added before splitting; an empty view
// stays empty and gives no lines. A failed view is reported and returns early, because it has no
// value to read.
std::vector<std::string> view_lines(const fs::path& root, const fs::path& config) {
  auto view = format_config_dir_context(root, config);
  EXPECT_TRUE(view) << view.error().message();
  if (!view) return {};
  return git::testing::lines_of(*view + (view->empty() ? "" : "\n"));
}

TEST(RepositoryView, ListsTheFilesThatMatterForAConfiguration) {
  git::testing::GitRepo repo;
  repo.write(".gitignore", "build/\n*.bak.nix\n");
  repo.write("flake.nix", "{ }\n");
  repo.write("flake.lock", "{ }\n");
  repo.write("modules/darwin/packages.nix", "{ }\n");
  repo.write("README", "x\n");
  repo.write("notes.MD", "upper-case extension\n");
  repo.write("scripts/setup.sh", "true\n");
  repo.write("LICENSE", "no extension\n");
  repo.write("manual.pdf", "not listed\n");
  repo.write("result/sw.nix", "the build link's folder\n");
  repo.write(".hidden.nix", "dot file\n");
  repo.write(".github/workflows/ci.yml", "dot folder\n");
  repo.write("build/out.nix", "ignored, untracked\n");
  repo.write("old.bak.nix", "ignored file\n");
  // The order matters: the file written after this commit stays untracked, and the expected list
  // shows that such a file counts unless it is ignored.
  repo.commit_all("init");
  repo.write("hosts/new/default.nix", "untracked, not ignored\n");
  // If the link were followed, packages.nix would appear a second time under linked/.
  fs::create_directory_symlink(repo / "modules", repo / "linked");

  // The order is by byte value, so the capitals of README come first. Extensions match in either
  // case, which lets notes.MD in, and README is accepted without one while LICENSE is not.
  EXPECT_EQ(view_lines(repo.path(), repo.path()),
            (std::vector<std::string>{"README", "flake.lock", "flake.nix", "hosts/new/default.nix",
                                      "modules/darwin/packages.nix", "notes.MD", "scripts/setup.sh"}));
}

TEST(RepositoryView, WithoutAGitFolderNothingIsHiddenByIgnoreRules) {
  ravlin::testing::TempDir tmp;
  // The same rule hid build/out.nix in the repository above; here there is no repository to apply
  // it.
  std::ofstream(tmp.path() / ".gitignore") << "build/\n";
  touch(tmp.path() / "build/out.nix");
  touch(tmp.path() / "flake.nix");
  EXPECT_EQ(view_lines(tmp.path(), tmp.path()), (std::vector<std::string>{"build/out.nix", "flake.nix"}));
}

TEST(RepositoryView, StopsAtFiveHundredPaths) {
  git::testing::GitRepo repo;
  // Padding to three digits makes name order equal number order, which the indexes below depend
  // on.
  for (int i = 0; i < 600; ++i) touch(repo / fmt::format("pkgs/p{:03}.nix", i));
  touch(repo / "flake.nix");
  const auto lines = view_lines(repo.path(), repo.path());
  ASSERT_EQ(lines.size(), 501u);
  // The marker sorts among the paths; the walk took the first 500 names in order.
  EXPECT_EQ(lines[0], "... (truncated)");
  EXPECT_EQ(lines[1], "flake.nix");
  // flake.nix uses one of the 500 places, leaving 499 for p000 to p498. With the marker in front,
  // p498 lands at index 500.
  EXPECT_EQ(lines[2], "pkgs/p000.nix");
  EXPECT_EQ(lines[500], "pkgs/p498.nix");
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST(RepositoryView, KeepsToTheDepthLimit) {
  git::testing::GitRepo repo;
  // Below the root: six levels of folders are entered, not a seventh.
  touch(repo / "d1/d2/d3/d4/d5/d6/six.nix");
  touch(repo / "d1/d2/d3/d4/d5/d6/d7/seven.nix");
  EXPECT_EQ(view_lines(repo.path(), repo.path()), (std::vector<std::string>{"d1/d2/d3/d4/d5/d6/six.nix"}));

  // A configuration two levels down gets two more.
  touch(repo / "nix/os/flake.nix");
  touch(repo / "nix/os/a/b/c/d/e/f/g/h/eight.nix");
  touch(repo / "nix/os/a/b/c/d/e/f/g/h/i/nine.nix");
  // The limit of six grows by the two levels of nix/os: eight folders, a to h, are entered below
  // it and i is not. Paths stay relative to the root, and the d1 tree is absent because it lies
  // outside the configuration.
  EXPECT_EQ(view_lines(repo.path(), repo / "nix/os"),
            (std::vector<std::string>{"nix/os/a/b/c/d/e/f/g/h/eight.nix", "nix/os/flake.nix"}));
}

TEST(RepositoryView, FailsForAMissingOrPlainConfigurationDirectory) {
  git::testing::GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  auto missing = format_config_dir_context(repo.path(), repo / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config_dir does not exist: " + (repo / "nope").string());
  auto plain = format_config_dir_context(repo.path(), repo / "flake.nix");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "config_dir is not a directory: " + (repo / "flake.nix").string());
  // A directory outside the root cannot be shown relative to it.
  ravlin::testing::TempDir elsewhere;
  touch(elsewhere.path() / "x.nix");
  auto outside = format_config_dir_context(repo.path(), elsewhere.path());
  ASSERT_FALSE(outside);
  // The folder exists, so both earlier checks pass and the failure comes from making its path
  // relative to the root.
  EXPECT_TRUE(outside.error().message().starts_with("failed to strip repo root prefix")) << outside.error().message();
}

}  // namespace
}  // namespace ravlin::evolve::agent::config_dir_context

/*
 * Checks on literal strings that one helper folds a repository-relative path or refuses it, and
 * that another tells whether a path lies within a folder.
 */
#include "git/repo_files.hpp"

#include <gtest/gtest.h>

namespace ravlin::git::repo_files {
namespace {

TEST(NormalizeRepoRelativePath, LexicalRules) {
  struct Case {
    std::string in;
    // nullopt is a refusal, as for "a/../../b.nix", which climbs above the root; "" is the root
    // itself.
    std::optional<std::string> out;
  } cases[] = {
      {"flake.nix", "flake.nix"},
      {"a/../b.nix", "b.nix"},
      {"./hosts//a/./default.nix", "hosts/a/default.nix"},
      {"a/b/", "a/b"},
      {".", ""},
      {"", ""},
      {"..", std::nullopt},
      {"../b.nix", std::nullopt},
      {"a/../../b.nix", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a/..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_repo_relative_path_lexically(c.in), c.out) << c.in;
}

TEST(PathIsWithin, WholeComponentsOnly) {
  EXPECT_TRUE(path_is_within("/r/repo/a.nix", "/r/repo"));
  EXPECT_TRUE(path_is_within("/r/repo/a.nix", "/r/repo/"));
  EXPECT_TRUE(path_is_within("/r/repo", "/r/repo"));
  // The text starts with "/r/repo", but the component is "repo-other", so a plain prefix
  // comparison would fail here.
  EXPECT_FALSE(path_is_within("/r/repo-other/a.nix", "/r/repo"));
  EXPECT_FALSE(path_is_within("/r", "/r/repo"));
}

}  // namespace
}  // namespace ravlin::git::repo_files

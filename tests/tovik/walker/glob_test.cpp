#include "tovik/walker/glob.hpp"

#include <gtest/gtest.h>

namespace ravlin::tovik::walker {
namespace {

struct GlobCase {
  const char* glob;
  const char* path;
  bool matches;
};

// Globs as the file listing compiles them: "*" and "?" stop at "/".
const GlobCase kSeparatorCases[] = {
    {"*.nix", "flake.nix", true},
    {"*.nix", "modules/a.nix", false},
    {"**/*.nix", "flake.nix", true},
    {"**/*.nix", "modules/hosts/a.nix", true},
    {"**/*", ".hidden", true},
    {"modules/*", "modules/a.nix", true},
    {"modules/*", "modules/sub/a.nix", false},
    {"modules/**", "modules/sub/a.nix", true},
    {"modules/**", "modules", false},
    {"modules/**/*", "modules/a.nix", true},
    {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "c/a/b", false},
    {"?.nix", "a.nix", true},
    {"?.nix", "ab.nix", false},
    {"[ab].nix", "b.nix", true},
    {"[!ab].nix", "c.nix", true},
    {"[!ab].nix", "a.nix", false},
    {"[a-c]x", "bx", true},
    {"{flake,default}.nix", "default.nix", true},
    {"{flake,default}.nix", "other.nix", false},
    {"\\*.nix", "*.nix", true},
    {"\\*.nix", "a.nix", false},
    {"a+b(c).nix", "a+b(c).nix", true},
    {"./flake.nix", "flake.nix", false},
    {"**", "any/thing/at/all", true},
    // Repeated "**" components span what one does.
    {"**/**", "a", true},
    {"**/**", "a/b", true},
    {"**/**/**", "a/b/c", true},
    {"a/**/**/b", "a/b", true},
    {"a/**/**/b", "a/x/b", true},
    {"a/**/**/b", "a/x/y/b", true},
    {"a/**/**/b", "b", false},
    {"**/**/*.nix", "flake.nix", true},
    {"**/**/*.nix", "x/y/a.nix", true},
    {"x/**/**", "x/y/z", true},
    {"x/**/**", "x", false},
    {"**/**/*", "modules/a.nix", true},
    {"", "", true},
    {"", "x", false},
    {"héllo/*", "héllo/x", true},
};

TEST(Glob, MatchesRelativePathsWithLiteralSeparators) {
  GlobOptions opts;
  opts.literal_separator = true;
  for (const auto& c : kSeparatorCases) {
    auto g = Glob::compile(c.glob, opts);
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error().message();
    EXPECT_EQ(g->is_match(c.path), c.matches) << c.glob << " vs " << c.path << " regex " << g->regex();
  }
}

TEST(Glob, WithoutLiteralSeparatorStarsCrossDirectories) {
  auto g = Glob::compile("*.nix");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->is_match("modules/a.nix"));
}

TEST(Glob, CaseInsensitiveOption) {
  GlobOptions opts;
  opts.case_insensitive = true;
  auto g = Glob::compile("*.NIX", opts);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->is_match("a.nix"));
}

TEST(Glob, InvalidPatternsFailWithTheReason) {
  struct Bad {
    const char* glob;
    const char* message;
  };
  const Bad cases[] = {
      {"[", "error parsing glob '[': unclosed character class; missing ']'"},
      {"a{b", "error parsing glob 'a{b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}b", "error parsing glob 'a}b': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"a**", "error parsing glob 'a**': invalid use of **; must be one path component"},
      {"**a/b", "error parsing glob '**a/b': invalid use of **; must be one path component"},
      {"abc\\", "error parsing glob 'abc\\': dangling '\\'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob);
    ASSERT_FALSE(g.has_value()) << c.glob;
    EXPECT_EQ(g.error().message(), c.message);
  }
}

TEST(GlobSet, ReportsEveryMatchingGlobInOrder) {
  GlobOptions opts;
  opts.literal_separator = true;
  std::vector<Glob> globs;
  for (const char* p : {"*.nix", "**/*.nix", "modules/**", "*.md"}) globs.push_back(*Glob::compile(p, opts));
  auto set = GlobSet::build(globs);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 4u);
  EXPECT_EQ(set->matches("modules/a.nix"), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(set->matches("a.nix"), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(set->is_match("README.md"));
  EXPECT_FALSE(set->is_match("x/README.md"));
  GlobSet empty;
  EXPECT_FALSE(empty.is_match("anything"));
  EXPECT_TRUE(empty.matches("anything").empty());
}

}  // namespace
}  // namespace ravlin::tovik::walker

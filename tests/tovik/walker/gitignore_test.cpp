/*
 * Checks gitignore matching: pattern text goes through a GitignoreBuilder, and the built Gitignore
 * is asked for a verdict on one path at a time. A table drives most of the checks, and each row is
 * asked in three ways that must agree: by relative path, by full path, and by full path with its
 * basename given. The other tests cover what a row cannot express: skipped lines, letter case, the
 * spelling of the root, ignored ancestors and the stripping of a root prefix.
 */
#include "tovik/walker/gitignore.hpp"

#include <gtest/gtest.h>

namespace ravlin::tovik::walker {
namespace {

// Yields a matcher even when a line of the text is invalid; the "[unclosed" row counts on that.
Gitignore make(std::string_view root, std::string_view text) {
  GitignoreBuilder b(root);
  b.add_text(text);
  return b.build();
}

// The patterns are the whole text of an ignore file, so a row can hold several lines. No file
// exists behind the path: is_dir alone tells the matcher what it is, which is why "build/" gives
// two verdicts for "build".
struct MatchCase {
  const char* patterns;
  const char* path;  // relative to the root
  bool is_dir;
  IgnoreMatch expected;
};

// None means that no pattern applied; Whitelist means that a "!" pattern was the last to match.
constexpr auto N = IgnoreMatch::None;
constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;

const MatchCase kCases[] = {
    {"*.log", "a.log", false, I},
    {"*.log", "deep/down/a.log", false, I},
    {"*.log\n!keep.log", "sub/keep.log", false, W},
    {"!keep.log\n*.log", "keep.log", false, I},  // the last match decides
    {"build/", "build", true, I},
    {"build/", "build", false, N},
    {"build/", "src/build", true, I},
    {"/root.txt", "root.txt", false, I},
    {"/root.txt", "sub/root.txt", false, N},
    {"doc/*.txt", "doc/a.txt", false, I},
    {"doc/*.txt", "doc/sub/a.txt", false, N},
    {"doc/*.txt", "x/doc/a.txt", false, N},
    {"**/deep/x.c", "deep/x.c", false, I},
    {"**/deep/x.c", "a/b/deep/x.c", false, I},
    {"a/**/b", "a/b", false, I},
    {"a/**/b", "a/x/y/b", false, I},
    {"foo/**", "foo/bar", false, I},
    {"foo/**", "foo", true, N},
    {"foo**bar", "fooxbar", false, I},
    {"[abc].c", "b.c", false, I},
    {"[!abc].c", "b.c", false, N},
    {"[!abc].c", "d.c", false, I},
    {"[[:digit:]]x", "7x", false, I},
    {"?.q", "1.q", false, I},
    {"?.q", "12.q", false, N},
    {"\\#hash", "#hash", false, I},
    {"#comment", "#comment", false, N},
    {"\\!bang", "!bang", false, I},
    {"trail   ", "trail", false, I},
    {"space\\ ", "space ", false, I},
    {"*", "anything", false, I},
    {"pre*", "prefix.txt", false, I},
    {"pre*", "a/prefix.txt", false, I},
    {"*suffix", "has_suffix", false, I},
    {"a*b*c", "aXbYc", false, I},
    {"a*b*c", "aXbY", false, N},
    {"crlf\r", "crlf", false, I},
    {"[unclosed", "[unclosed", false, N},  // invalid: skipped
    {"Readme.md", "README.md", false, N},
    // A reversed range matches its first character only.
    {"[z-a]x", "zx", false, I},
    {"[z-a]x", "ax", false, N},
    {"[z-a]x", "mx", false, N},
    {"[c-a]y", "cy", false, I},
    // Patterns that end in a class or a wildcard.
    {"*.[ch]", "a.h", false, I},
    {"*.[ch]", "a.x", false, N},
    {"*.[!c]", "a.c", false, N},
    {"*.[!c]", "a.d", false, I},
    {"x?", "xy", false, I},
    {"sub/x?", "sub/xy", false, I},
    {"!a.c\n*", "b.d", false, I},
};

TEST(Gitignore, VerdictsFollowGitRules) {
  for (const auto& c : kCases) {
    const Gitignore g = make("/repo", c.patterns);
    EXPECT_EQ(g.matched_relative(c.path, c.is_dir), c.expected) << c.patterns << " vs " << c.path;
    EXPECT_EQ(g.matched(std::string("/repo/") + c.path, c.is_dir), c.expected) << c.patterns << " vs " << c.path;
    const std::string_view path = c.path;
    // Without a slash rfind gives npos and the whole path is the basename; "deep/down/a.log" gives
    // "a.log".
    const std::string_view basename = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    EXPECT_EQ(g.matched_entry(std::string("/repo/") + c.path, basename, c.is_dir), c.expected)
        << c.patterns << " vs " << c.path;
  }
}

TEST(Gitignore, InvalidAndBlankLinesAreSkipped) {
  GitignoreBuilder b("/r");
  EXPECT_FALSE(b.add_line("[oops").has_value());
  EXPECT_FALSE(b.add_line("dangling\\").has_value());
  EXPECT_TRUE(b.add_line("").has_value());
  EXPECT_TRUE(b.add_line("# only a comment").has_value());
  EXPECT_TRUE(b.add_line("ok").has_value());
  // Of the five lines two failed, and the blank one and the comment succeeded without adding a
  // pattern, so only "ok" counts.
  EXPECT_EQ(b.build().num_patterns(), 1u);
  // A byte order mark must not become part of the first pattern. The literal is split because "b"
  // is a hex digit and would be read into the escape before it.
  EXPECT_TRUE(make("/r",
                   "\xEF\xBB\xBF"
                   "bom\n")
                  .matched_relative("bom", false) == IgnoreMatch::Ignore);
}

TEST(Gitignore, CaseInsensitiveMatching) {
  GitignoreBuilder b("");
  b.case_insensitive(true);
  ASSERT_TRUE(b.add_line("*.LOG"));
  ASSERT_TRUE(b.add_line("Build/"));
  ASSERT_TRUE(b.add_line("[A-C]x"));
  ASSERT_TRUE(b.add_line("*.[X-Z]"));
  const Gitignore g = b.build();
  // Folding has to reach ranges too: "y" lies in "X-Z" only once case is set aside.
  EXPECT_EQ(g.matched_relative("f.y", false), I);
  EXPECT_EQ(g.matched_relative("f.Y", false), I);
  EXPECT_EQ(g.matched_relative("a.log", false), I);
  EXPECT_EQ(g.matched_relative("BUILD", true), I);
  EXPECT_EQ(g.matched_relative("bx", false), I);
}

TEST(Gitignore, PathsAreTakenRelativeToTheRoot) {
  const Gitignore g = make("./proj", "/top.txt\n");
  EXPECT_EQ(g.root(), "proj");
  EXPECT_EQ(g.matched("proj/top.txt", false), I);
  EXPECT_EQ(g.matched("./proj/top.txt", false), I);
  // Stripped to "sub/top.txt", which the anchored pattern does not match.
  EXPECT_EQ(g.matched("proj/sub/top.txt", false), N);
  // A path outside the root is matched as given.
  EXPECT_EQ(g.matched("top.txt", false), I);
  // The root is cut only at a component boundary, so "projx" keeps its full name although it
  // starts with "proj".
  EXPECT_EQ(g.matched("projx/top.txt", false), N);
}

TEST(Gitignore, PathOrAnyParentFindsAnIgnoredAncestor) {
  const Gitignore g = make("/repo", "build/\n");
  // matched judges "build/gen" alone and finds nothing; the call below also tries "build", and as
  // a directory, since the pattern takes nothing else.
  EXPECT_EQ(g.matched("/repo/build/gen", true), N);
  EXPECT_EQ(g.matched_path_or_any_parents("/repo/build/gen", true), I);
  EXPECT_EQ(g.matched_path_or_any_parents("/repo/src/gen", true), N);
}

TEST(Gitignore, StripRoot) {
  struct Case {
    const char* path;
    const char* root;
    const char* expected;
  };
  // A path equal to its root leaves an empty string, one outside it comes back unchanged, and an
  // empty root still drops a leading "./".
  const Case cases[] = {
      {"/r/a/b", "/r", "a/b"},  {"/r/a/b", "/r/", "a/b"}, {"/r", "/r", ""},
      {"/rx/a", "/r", "/rx/a"}, {"./a/b", ".", "a/b"},    {"./a/b", "", "a/b"},
      {"./a/b", "./a", "b"},    {"a/b", "a", "b"},        {"/a", "/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_root(c.path, c.root), c.expected) << c.path << " " << c.root;
}

}  // namespace
}  // namespace ravlin::tovik::walker

/*
 * Checks how globs compile and match, from single patterns up to a comparison with git. Tables of
 * pattern, path and answer run through Glob::compile and is_match under different options, and bad
 * patterns are held to their exact error text. GlobSet is checked for the positions of the globs
 * that match. Last, a fixture fills a real repository with names that are not UTF-8, and the files
 * a glob selects must equal those that git's pathspec and an anchored gitignore line select, so
 * that test needs git installed.
 */
#include "tovik/walker/glob.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "testing/temp_dir.hpp"
#include "tovik/walker/gitignore.hpp"

namespace ravlin::tovik::walker {
namespace {

// The glob has to cover the whole path, not a part of it: "?.nix" takes "a.nix" and not "ab.nix".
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
    // Paths are bytes: names that are not UTF-8 (here Latin-1) match like any
    // other, and "?" or a class takes one byte, as git's matcher does.
    {"a/*", "a/\xe9", true},
    {"*.txt", "caf\xe9.txt", true},
    {"**/*.txt", "\xe9t\xe9/caf\xe9.txt", true},
    {"*", "\xff\xfe/x", false},
    {"*/x", "\xff\xfe/x", true},
    {"?.txt", "\xe9.txt", true},
    {"?.txt", "\xc3\xa9.txt", false},
    {"??.txt", "\xc3\xa9.txt", true},
    {"caf\xe9", "caf\xe9", true},
    {"caf\xe9", "cafe", false},
    {"\\\xe9", "\xe9", true},
    {"[\xe9]x", "\xe9x", true},
    {"[\xe0-\xef]x", "\xe9x", true},
    {"[\xe0-\xef]x", "\xf0x", false},
    {"[!a]x", "\xe9x", true},
    {"[!a]x", "\xc3\xa9x", false},
    {"[!\xe9]x", "\xe9x", false},
    {"[\xc3\xa9]", "\xc3\xa9", false},
    {"?", "\n", true},
};

TEST(Glob, MatchesRelativePathsWithLiteralSeparators) {
  GlobOptions opts;
  opts.literal_separator = true;
  for (const auto& c : kSeparatorCases) {
    auto g = Glob::compile(c.glob, opts);
    // An assertion that stops the test, because the next line dereferences g. The message is built
    // only on failure, so error() is not called on a glob that compiled.
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error().message();
    EXPECT_EQ(g->is_match(c.path), c.matches) << c.glob << " vs " << c.path << " regex " << g->regex();
  }
}

TEST(Glob, WithoutLiteralSeparatorStarsCrossDirectories) {
  // With default options the pattern accepts the very path that the table above rejects for it.
  auto g = Glob::compile("*.nix");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->is_match("modules/a.nix"));
}

// ASCII letters fold, other bytes never do: a byte of a UTF-8 character or a
// Latin-1 letter is itself only (as git compares names when told to ignore case).
TEST(Glob, CaseInsensitiveOptionFoldsAsciiLetters) {
  // Folding comes before negation: "[!a]" turns away "A" as well as "a". The last row pairs "k"
  // with the UTF-8 bytes of the Kelvin sign, which Unicode folding would equate with it; matching
  // by bytes keeps them apart.
  const GlobCase cases[] = {
      {"*.NIX", "a.nix", true},        {"Flake.nix", "fLAKE.NIX", true}, {"[A-C]x", "bx", true},
      {"[a-c]x", "BX", true},          {"[!a]x", "Ax", false},           {"[!a]x", "bx", true},
      {"[!A-Z]x", "qx", false},        {"caf\xe9", "CAF\xe9", true},     {"\xc9", "\xe9", false},
      {"\xc3\x89", "\xc3\xa9", false}, {"k", "\xe2\x84\xaa", false},
  };
  GlobOptions opts;
  opts.case_insensitive = true;
  opts.literal_separator = true;
  for (const auto& c : cases) {
    auto g = Glob::compile(c.glob, opts);
    ASSERT_TRUE(g.has_value()) << c.glob << ": " << g.error().message();
    EXPECT_EQ(g->is_match(c.path), c.matches) << c.glob << " vs " << c.path << " regex " << g->regex();
  }
}

TEST(Glob, InvalidPatternsFailWithTheReason) {
  struct Bad {
    const char* glob;
    const char* message;
  };
  // The texts are compared in full, so rewording a message means changing it here too. "a**" is an
  // error for a glob, whereas the gitignore matcher accepts "foo**bar".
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
    // The reason alone travels with it, for callers that name the pattern
    // in words of their own.
    const std::string prefix = fmt::format("error parsing glob '{}': ", c.glob);
    // The payload comes as a pointer and is dereferenced on the next line, so a null one has to
    // stop the test here.
    ASSERT_NE(g.error().payload<GlobError>(), nullptr) << c.glob;
    EXPECT_EQ(prefix + g.error().payload<GlobError>()->reason, c.message);
  }
}

TEST(GlobSet, ReportsEveryMatchingGlobInOrder) {
  GlobOptions opts;
  opts.literal_separator = true;
  std::vector<Glob> globs;
  // The position in this list is the index that matches() reports. The results are dereferenced
  // unchecked, so each pattern added here must be a valid one.
  for (const char* p : {"*.nix", "**/*.nix", "modules/**", "*.md"}) globs.push_back(*Glob::compile(p, opts));
  auto set = GlobSet::build(globs);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 4u);
  // "*.nix" at 0 stops at the slash and "*.md" at 3 has the wrong ending, which leaves 1 and 2, in
  // ascending order.
  EXPECT_EQ(set->matches("modules/a.nix"), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(set->matches("a.nix"), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(set->is_match("README.md"));
  EXPECT_EQ(set->matches("modules/caf\xe9.nix"), (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(set->is_match("x/README.md"));
  // A set that was not built from any globs can be asked as well and matches nothing.
  GlobSet empty;
  EXPECT_FALSE(empty.is_match("anything"));
  EXPECT_TRUE(empty.matches("anything").empty());
}

using Strings = std::vector<std::string>;

// Git ends each name with a NUL under -z, so "a\0b\0" gives "a" and "b" with no empty piece after
// them; a last piece without its NUL is still kept. Sorting makes lists comparable whatever order
// git printed them in.
Strings split_nul(std::string_view text) {
  Strings out;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A repository whose tracked files have Latin-1, UTF-8 and ASCII names.
class GlobOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a/\xe9", "a/b", "a/s/c", "a/s/\xe9\xe9", "\xe9.txt", "\xc3\xa9.txt", "caf\xe9.txt",
                             "caf\xc3\xa9.txt", "cafe.txt", "\xe9t\xe9/x.txt", "\xe9t\xe9/deep/y.TXT", "x\xffy",
                             "\xff\xfe/\xfd", "\xe9.c", "b.c", "na\xefve/\xe9/z"})
      dir_.write(std::string("repo/") + name, "x");
    // Staging is enough, since ls-files reads the index and no commit is needed. With -z git
    // prints the names as raw bytes; otherwise it would quote the ones outside ASCII.
    git({"init", "-q", "."});
    git({"add", "-A"});
    files_ = split_nul(git({"ls-files", "-z"}));
    // One entry for each name written above. Adding a name means raising this number; a lower
    // count would mean that the file system or git lost one.
    ASSERT_EQ(files_.size(), 16u);
  }

  std::string git(const Strings& args) {
    process::Command c("git", args);
    // HOME and the XDG folder lie in the temporary directory and the system file is switched off,
    // so a global excludes file of the machine cannot keep names out of "git add -A".
    c.env = process::Environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                 {"HOME", dir_.path().string()},
                                 {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                 {"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"LC_ALL", "C"}};
    c.cwd = dir_ / "repo";
    auto out = process::run(c);
    // A non-fatal check, because gtest's fatal ones can only be used in functions that return
    // void. If git cannot be run, the caller gets an empty string.
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
    return out ? out->stdout_text : std::string();
  }

  ravlin::testing::TempDir dir_{"ravlin-glob"};
  Strings files_;
};

// The tracked files a glob selects are the ones git's glob pathspec selects,
// and the ones the same pattern, anchored, ignores in a gitignore file.
TEST_F(GlobOracle, SelectsWhatGitSelectsOnByteNames) {
  // A pattern that selects nothing is a case as well: "*.TXT" stops at the slash, and the only
  // name with that ending lies two folders down.
  const char* const patterns[] = {
      "a/*",
      "*",
      "*/*",
      "**/*.txt",
      "?.txt",
      "??.txt",
      "[\xe0-\xff]*",
      "[!a-z]*/*",
      "caf?.txt",
      "caf\xe9*",
      "**/\xe9t\xe9/**",
      "*\xe9*",
      "a/?",
      "a/**/\xe9\xe9",
      "[\xe9]*",
      "*.TXT",
      "**",
      "*/\xe9/*",
      "**/*\xff*/?",
      "[!\xe9]*.c",
      "\\\xe9.c",
      "na[\xe0-\xff]ve/**",
  };
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    // The ":(glob)" prefix keeps "*" within one component and gives "**" its meaning across
    // folders; in a plain pathspec "*" would cross slashes.
    const Strings by_git = split_nul(git({"ls-files", "-z", "--", std::string(":(glob)") + pattern}));
    auto glob = Glob::compile(pattern, {.literal_separator = true});
    ASSERT_TRUE(glob) << glob.error().message();
    GitignoreBuilder builder("");
    // Without the leading slash a pattern that has none of its own would match at any depth:
    // "?.txt" would no longer be limited to the top folder.
    ASSERT_TRUE(builder.add_line(std::string("/") + pattern));
    const Gitignore ignore = builder.build();
    Strings by_glob, by_ignore;
    // files_ is sorted, so the filtered lists are too and can be compared with git's directly.
    for (const auto& f : files_) {
      if (glob->is_match(f)) by_glob.push_back(f);
      if (ignore.matched_relative(f, false) == IgnoreMatch::Ignore) by_ignore.push_back(f);
    }
    EXPECT_EQ(by_glob, by_git) << glob->regex();
    EXPECT_EQ(by_ignore, by_git);
  }
}

}  // namespace
}  // namespace ravlin::tovik::walker

// The in-process `rg` side by side with real tools on a small fixture: GNU
// grep (in the C.UTF-8 locale) for what lines and matches a pattern finds,
// git for which files a walk leaves out. Both of rg's engines must print what
// grep prints.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "process/process.hpp"
#include "rg_harness.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::tovik::grep {
namespace {

namespace fs = std::filesystem;
using ravlin::testing::TempDir;
using testing::RgInvocation;
using testing::run_rg;
using Strings = std::vector<std::string>;

process::Environment tool_env(const fs::path& home, const std::string& locale = "C.UTF-8") {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"LC_ALL", locale},
          {"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "xdg").string()},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
}

struct Tool {
  int code = -1;
  std::string out;
};

Tool run_tool(const std::string& program, const Strings& args, const fs::path& cwd, const fs::path& home,
              const std::string& locale = "C.UTF-8") {
  process::Command c(program, args);
  c.env = tool_env(home, locale);
  c.cwd = cwd;
  auto r = process::run(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return {};
  return {r->status.code.value_or(-1), r->stdout_text};
}

class RgOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("text.txt",
               "const\n"
               "* x\n"
               "const * y\n"
               "foo at the start\n"
               " foo after a space\n"
               "abc\n"
               "abd\n"
               "caf\xC3\xA9 cr\xC3\xA8me\n"
               "caf bar\n"
               "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\x9C\xD0\x98\xD0\xA0\n"  // Привет МИР
               "\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82 and \xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5"
               "\xCE\xA6\xCE\x9F\xCE\xA3\n"  // Σίσυφος and ΣΊΣΥΦΟΣ
               "na\xC3\xAFve_word x=\xC3\xA9 \xE2\x82\xAC"
               "5\n"  // naïve_word x=é €5
               "cd\n"
               "ab cd\n");
    const std::string invalid =
        "a\xED\xA0\x80"
        "c\n"  // an encoded surrogate
        "a\xFF"
        "c\n"
        "a\xC0\xAF"
        "c\n"  // overlong
        "abc\n"
        "a\xC3\xA9"
        "c\n"
        "a\xF0\x9F\x98\x80"
        "c\n";
    // grep's classes (unlike its ".") take a sequence beyond U+10FFFF for a
    // character: that one is only in the file for ".".
    dir_.write("bytes.txt",
               "a\xF4\xB2\x9E\xB4"
               "c\n" +
                   invalid);
    dir_.write("bytes-in-range.txt", invalid);
    // A letter outside ASCII that folds to the ASCII "s".
    dir_.write("fold.txt",
               "\xC5\xBF"
               "eal\n"  // LATIN SMALL LETTER LONG S
               "SEAL\n"
               "sealed kelvins\n"
               "plain\n");
    // More than one 128 KiB search buffer of lines.
    std::string big;
    const char* cycle[] = {"ab", "cd", "ef", "gh", "ij", "kl", "mn"};
    for (int i = 0; i < 300000; ++i) big += std::string(cycle[i % 7]) + "\n";
    dir_.write("big.txt", big);
    // Words ending in "ing" at every kind of edge, over several search
    // buffers: ASCII lines (the same in the C locale), then letters beyond
    // ASCII right before and after the words, where a boundary read byte by
    // byte would fall elsewhere.
    std::string ascii;
    const char* ascii_lines[] = {
        "Nothing to see here", "the string was found",  "strings and things",  "Bring_it on",
        "SINGING loudly",      "a ring9 and a Ring",    "sing-song (Spring)",  "Kingdom of thing.",
        "ingot ING ing Ing",   "no match on this line", "_ing x9ing Thinging", "Ping\tPong Swing",
    };
    for (int i = 0; i < 24000; ++i) ascii += std::string(ascii_lines[i % std::size(ascii_lines)]) + "\n";
    dir_.write("ascii-words.txt", ascii);
    std::string words = ascii.substr(0, 140000);
    words +=
        "Sing\xC3\xA9 ahead\n"  // Singé: no boundary after "ing"
        "Thing\xE2\x82\xAC"
        "5\n"                                        // Thing€5: a boundary after it
        "\xC3\x89loping fast\n"                      // Éloping
        "na\xC3\xAFving\n"                           // naïving
        "Going\xC3\x9F\n"                            // Goingß: none
        "\xCE\xA0\xCE\xB1ing\xCE\xB1 \xCE\xA3ing\n"  // Παingα Σing
        "ingé and éing\n"
        "Waiting\xC2\xA0"
        "here\n";  // a no-break space after it
    words += ascii.substr(0, 140000);
    dir_.write("words.txt", words);
  }

  TempDir dir_{"ravlin-rg-oracle"};
  TempDir home_{"ravlin-rg-home"};
};

struct GrepCase {
  const char* name;
  Strings args;  // the same for rg and grep, before the pattern
  std::string pattern;
  Strings grep_only;  // grep's flags for the same syntax (-E, -P)
  const char* file;
  bool both_engines;  // also with rg's default engine (RE2 has no look-around)
};

const GrepCase kGrepCases[] = {
    {"whole words end at Unicode letters", {"-n", "-w"}, "caf", {}, "text.txt", true},
    {"upper-case letters of every script", {"-o"}, "[[:upper:]]+", {"-E"}, "text.txt", true},
    {"letters of every script", {"-o"}, "[[:alpha:]]+", {"-E"}, "text.txt", true},
    {"word characters of every script", {"-o"}, "\\w+", {"-E"}, "text.txt", true},
    {"non-word characters", {"-o", "-n"}, "\\W", {"-E"}, "text.txt", true},
    {"Unicode word boundaries", {"-o", "-n"}, "\\bcaf\\w*", {"-E"}, "text.txt", true},
    {"not a word boundary", {"-o", "-n"}, "caf\\B.", {"-E"}, "text.txt", true},
    {"case-insensitive Greek",
     {"-o", "-i"},
     "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",
     {},
     "text.txt",
     true},
    {"a dot never matches invalid UTF-8", {"-a", "-n"}, "a.c", {}, "bytes.txt", true},
    {"a negated class never matches invalid UTF-8", {"-a", "-n"}, "a[^x]c", {}, "bytes-in-range.txt", true},
    {"non-word characters never match invalid UTF-8", {"-a", "-n"}, "a\\Wc", {"-E"}, "bytes-in-range.txt", true},
    {"look-ahead sees only its line", {"-n"}, "const(?=\\s+\\*)", {"-P"}, "text.txt", false},
    {"look-ahead with only-matching", {"-o"}, "const(?=\\s+\\*)", {"-P"}, "text.txt", false},
    {"look-behind sees only its line", {"-n"}, "(?<=\\s)foo", {"-P"}, "text.txt", false},
    {"negative look-ahead sees only its line", {"-n"}, "ab(?!c\\n)", {"-P"}, "text.txt", false},
    {"negative look-behind at a line start", {"-n"}, "(?<!b )cd", {"-P"}, "text.txt", false},
    {"\\A is the start of each line", {"-n"}, "\\Acd", {"-P"}, "text.txt", true},
    {"\\A in many buffers", {"-c"}, "\\Acd", {"-P"}, "big.txt", true},
    {"\\z is the end of each line", {"-c"}, "c\\z", {"-P"}, "big.txt", true},
    {"\\Z is the end of each line", {"-c"}, "d\\Z", {"-P"}, "big.txt", false},
    {"look-behind in many buffers", {"-c"}, "(?<!a)b", {"-P"}, "big.txt", false},
    {"alternation of words", {"-n"}, "abd|foo|Greek|cd", {"-E"}, "text.txt", true},
    {"alternation of words, only the matches", {"-o", "-n"}, "ab|cd|foo", {"-E"}, "text.txt", true},
    {"alternation of whole words", {"-n", "-w"}, "ab|cd|caf", {"-E"}, "text.txt", true},
    {"alternation of whole lines", {"-n", "-x"}, "abc|cd|const", {"-E"}, "text.txt", true},
    {"alternation ignoring case", {"-n", "-i"}, "ABD|CAF\xC3\x89|\xD0\xBC\xD0\xB8\xD1\x80", {"-E"}, "text.txt", true},
    {"alternation ignoring case folds s beyond ASCII", {"-n", "-i"}, "kelvin|seal", {"-E"}, "fold.txt", true},
    {"alternation in many buffers", {"-c"}, "ij|kl|zz", {"-E"}, "big.txt", true},
    {"several fixed strings", {"-n", "-F", "-e", "* x", "-e", "const *"}, "caf\xC3\xA9", {}, "text.txt", true},
    {"several fixed strings, whole words", {"-n", "-F", "-w", "-e", "ab"}, "cd", {}, "text.txt", true},
    {"several fixed strings ignoring case", {"-n", "-F", "-i", "-e", "KELVIN"}, "Seal", {}, "fold.txt", true},
    {"several fixed strings in many buffers", {"-c", "-F", "-e", "gh"}, "mn", {}, "big.txt", true},
    {"a class, a literal and a word boundary", {"-n"}, "[A-Z][a-z]+ing\\b", {"-E"}, "words.txt", true},
    {"word characters, a literal and a word boundary", {"-n"}, "\\w+ing\\b", {"-E"}, "words.txt", true},
    {"word characters and a boundary, counted", {"-c"}, "\\w+ing\\b", {"-E"}, "words.txt", true},
    {"a boundary before and not after a literal", {"-n"}, "\\bing\\B", {"-E"}, "words.txt", true},
    {"not a boundary before a literal", {"-n"}, "\\Bing\\b", {"-E"}, "words.txt", true},
    {"word boundaries ignoring case", {"-n", "-i"}, "\\b[a-z]+ING\\b", {"-E"}, "words.txt", true},
    {"word boundaries ignoring case fold s beyond ASCII", {"-n", "-i"}, "\\bseal\\w*", {"-E"}, "fold.txt", true},
    {"whole words with a boundary inside", {"-n", "-w"}, "\\w+ing\\b", {"-E"}, "words.txt", true},
};

TEST_F(RgOracle, BothEnginesPrintWhatGrepPrints) {
  for (const auto& c : kGrepCases) {
    SCOPED_TRACE(c.name);
    Strings grep_args = c.grep_only;
    grep_args.insert(grep_args.end(), c.args.begin(), c.args.end());
    grep_args.insert(grep_args.end(), {"-e", c.pattern, c.file});
    const Tool grep = run_tool("grep", grep_args, dir_.path(), home_.path());
    ASSERT_TRUE(grep.code == 0 || grep.code == 1) << "grep failed";
    std::vector<Strings> engines{{"-P"}};
    if (c.both_engines) engines.push_back({});
    for (const auto& engine : engines) {
      Strings args = engine;
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"-e", c.pattern, c.file});
      RgInvocation how;
      how.cwd = dir_.path();
      const auto rg = run_rg(args, std::move(how));
      EXPECT_EQ(rg.out, grep.out) << (engine.empty() ? "default engine" : "PCRE2") << "\n" << rg.err;
      EXPECT_EQ(rg.code, grep.code) << (engine.empty() ? "default engine" : "PCRE2");
    }
  }
}

// On ASCII text grep's word characters and boundaries are the same in the C
// locale, where they are bytes, and in a UTF-8 one: rg's (always Unicode)
// must be what grep finds in both.
TEST_F(RgOracle, WordClassesOnAsciiTextAreWhatGrepFindsInBothLocales) {
  const std::pair<Strings, std::string> cases[] = {
      {{"-n"}, "[A-Z][a-z]+ing\\b"}, {{"-n"}, "\\w+ing\\b"},   {{"-c"}, "\\w+ing\\b"},
      {{"-n"}, "\\bing\\w*"},        {{"-n"}, "\\Bing\\b"},    {{"-n", "-i"}, "[a-z]+ING\\b"},
      {{"-n", "-w"}, "\\w+ing"},     {{"-n"}, "\\b\\w{4}\\b"},
  };
  for (const auto& [flags, pattern] : cases) {
    SCOPED_TRACE(pattern);
    Strings grep_args{"-E"};
    grep_args.insert(grep_args.end(), flags.begin(), flags.end());
    grep_args.insert(grep_args.end(), {"-e", pattern, "ascii-words.txt"});
    const Tool c = run_tool("grep", grep_args, dir_.path(), home_.path(), "C");
    const Tool utf8 = run_tool("grep", grep_args, dir_.path(), home_.path(), "C.UTF-8");
    ASSERT_EQ(c.code, 0) << "grep failed";
    ASSERT_EQ(c.out, utf8.out);
    for (const Strings& engine : {Strings{}, Strings{"-P"}}) {
      Strings args = engine;
      args.insert(args.end(), flags.begin(), flags.end());
      args.insert(args.end(), {"-e", pattern, "ascii-words.txt"});
      RgInvocation how;
      how.cwd = dir_.path();
      const auto rg = run_rg(args, std::move(how));
      EXPECT_EQ(rg.code, 0) << rg.err;
      EXPECT_TRUE(rg.out == c.out) << (engine.empty() ? "default engine" : "PCRE2");
    }
  }
}

// In JSON every reported line is a match with its submatches: a line taken
// for a look-around that only held across lines would come without any.
TEST_F(RgOracle, JsonMatchesOfLookAroundsAreTheLinesGrepFinds) {
  for (const std::string pattern : {"const(?=\\s+\\*)", "(?<=\\s)foo", "(?<!a)b"}) {
    SCOPED_TRACE(pattern);
    const Tool grep = run_tool("grep", {"-P", "-c", "-e", pattern, "text.txt"}, dir_.path(), home_.path());
    RgInvocation how;
    how.cwd = dir_.path();
    const auto rg = run_rg({"-P", "--json", "-e", pattern, "text.txt"}, std::move(how));
    std::istringstream in(rg.out);
    int matches = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"type\":\"match\"") == std::string::npos) continue;
      ++matches;
      EXPECT_EQ(line.find("\"submatches\":[]"), std::string::npos) << line;
    }
    EXPECT_EQ(std::to_string(matches) + "\n", grep.out);
  }
}

Strings sorted_lines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A repository with rules of every kind: the listing of rg is what git lists
// as untracked and not ignored, from the top and from a subfolder, however
// the root is named.
class RgIgnoreOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo);
    ASSERT_EQ(git({"init", "-q", "."}, repo).code, 0);
    ASSERT_EQ(git({"config", "core.ignorecase", "true"}, repo).code, 0);
    dir_.write("repo/.gitignore", "sub/x.tmp\n*.LOG\n[z-a]*\n/top-only\nbuild/\n");
    dir_.write("repo/.git/info/exclude", "secret.*\n");
    dir_.write("home/.gitconfig", "[core]\n\texcludesFile = ~/global-ignore ; the user's\n");
    dir_.write("home/global-ignore", "*.bak\n");
    for (const char* f : {"a.txt", "a.log", "z1", "top-only", "secret.env", "x.bak", "build/o", "sub/x.tmp",
                          "sub/y.tmp", "sub/b.LOG", "sub/top-only", "sub/z2", "sub/deep/c.txt", "sub/deep/d.bak"}) {
      dir_.write(std::string("repo/") + f, "needle\n");
    }
    // What the process environment says must not count.
    dir_.write("env-home/.config/git/ignore", "*.txt\n");
    env_home_ = (dir_ / "env-home").string();
    const char* old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", env_home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  Tool git(const Strings& args, const fs::path& cwd) { return run_tool("git", args, cwd, dir_ / "home"); }

  Strings git_listing(const fs::path& cwd) {
    const Tool t = git({"ls-files", "--others", "--exclude-standard"}, cwd);
    EXPECT_EQ(t.code, 0);
    return sorted_lines(t.out);
  }

  Strings rg_listing(const fs::path& cwd, Strings args) {
    RgInvocation how;
    how.cwd = cwd;
    how.git_folders.home = (dir_ / "home").string();
    args.insert(args.begin(), {"--files", "--hidden", "-g", "!.git"});
    const auto r = run_rg(args, std::move(how));
    EXPECT_EQ(r.code, 0) << r.err;
    return sorted_lines(r.out);
  }

  TempDir dir_{"ravlin-rg-ignore"};
  std::string env_home_;
  std::optional<std::string> saved_home_;
};

TEST_F(RgIgnoreOracle, FilesAreWhatGitListsAsUntracked) {
  const fs::path repo = dir_ / "repo";
  const Strings top = git_listing(repo);
  ASSERT_EQ(top, (Strings{".gitignore", "a.txt", "sub/deep/c.txt", "sub/top-only", "sub/y.tmp"}));
  EXPECT_EQ(rg_listing(repo, {}), top);
  EXPECT_EQ(rg_listing(repo, {"."}), top);

  const Strings below = git_listing(repo / "sub");
  ASSERT_EQ(below, (Strings{"deep/c.txt", "top-only", "y.tmp"}));
  EXPECT_EQ(rg_listing(repo / "sub", {}), below);
  EXPECT_EQ(rg_listing(repo / "sub", {"."}), below);
  // Paths are shown after the argument as it was written.
  const auto spelled = [&](const std::string& prefix) {
    Strings out;
    for (const auto& p : below) out.push_back(prefix + p);
    return out;
  };
  EXPECT_EQ(rg_listing(repo / "sub", {"./"}), spelled("./"));
  const std::string abs = (repo / "sub").string();
  EXPECT_EQ(rg_listing(repo / "sub", {abs}), spelled(abs + "/"));
  EXPECT_EQ(rg_listing(repo / "sub", {abs + "/."}), spelled(abs + "/./"));
  EXPECT_EQ(rg_listing(repo / "sub", {"../sub"}), spelled("../sub/"));
  Strings from_top;
  for (const auto& p : below) from_top.push_back("sub/" + p);
  EXPECT_EQ(rg_listing(repo, {"sub"}), from_top);
}

TEST_F(RgIgnoreOracle, SearchSkipsWhatGitIgnores) {
  const fs::path repo = dir_ / "repo";
  RgInvocation how;
  how.cwd = repo / "sub";
  how.git_folders.home = (dir_ / "home").string();
  const auto r = run_rg({"-l", "needle"}, std::move(how));
  EXPECT_EQ(sorted_lines(r.out), git_listing(repo / "sub"));
  // Without the user's folders only the repository's own rules count.
  RgInvocation bare;
  bare.cwd = repo / "sub";
  EXPECT_EQ(sorted_lines(run_rg({"-l", "needle"}, std::move(bare)).out),
            (Strings{"deep/c.txt", "deep/d.bak", "top-only", "y.tmp"}));
}

// File names that are not UTF-8 (Latin-1 here) next to UTF-8 and ASCII ones,
// every file holding the needle: the files a search with globs or type filters
// reports are the ones find and GNU grep select in the C locale, where names
// are bytes.
class RgByteNames : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a/\xe9", "a/b", "a/s/c.txt", "\xe9.txt", "\xc3\xa9.txt", "caf\xe9.txt", "CAF\xc9.TXT",
                          "cafe.txt", "\xe9t\xe9/x.txt", "\xe9t\xe9/y.c", "\xe9t\xe9/deep/z.txt", "x\xffy.c", "\xe9.c",
                          "b.c", "n\xe9/\xe9\xe9.TXT"})
      dir_.write(f, "needle\n");
  }

  Strings tool(const std::string& program, const Strings& args) {
    process::Command c(program, args);
    c.env = tool_env(home_.path());
    (*c.env)["LC_ALL"] = "C";
    c.cwd = dir_.path();
    auto r = process::run(c);
    EXPECT_TRUE(r && r->status.success()) << program << (r ? r->stderr_text : "");
    Strings out;
    if (!r) return out;
    for (auto& line : sorted_lines(r->stdout_text)) out.push_back(line.starts_with("./") ? line.substr(2) : line);
    std::sort(out.begin(), out.end());
    return out;
  }

  Strings rg(const Strings& filters) {
    Strings args{"-l", "needle"};
    args.insert(args.end(), filters.begin(), filters.end());
    return rg_raw(args);
  }

  Strings rg_raw(const Strings& args) {
    RgInvocation how;
    how.cwd = dir_.path();
    const auto r = run_rg(args, std::move(how));
    EXPECT_EQ(r.code, 0) << r.err;
    return sorted_lines(r.out);
  }

  TempDir dir_{"ravlin-rg-bytes"};
  TempDir home_{"ravlin-rg-home"};
};

TEST_F(RgByteNames, GlobsAndTypesSelectWhatFindAndGrepSelect) {
  struct Case {
    Strings rg_filters;
    std::string program;
    Strings reference;
  };
  const Case cases[] = {
      {{"-g", "*.txt"}, "grep", {"-rl", "needle", "--include=*.txt", "."}},
      {{"-g", "?.txt"}, "grep", {"-rl", "needle", "--include=?.txt", "."}},
      {{"-g", "??.txt"}, "grep", {"-rl", "needle", "--include=??.txt", "."}},
      {{"-g", "[!a-z]*"}, "grep", {"-rl", "needle", "--include=[!a-z]*", "."}},
      {{"-g", "!*.txt"}, "grep", {"-rl", "needle", "--exclude=*.txt", "."}},
      {{"-g", "!?t?"}, "grep", {"-rl", "needle", "--exclude=?t?", "--exclude-dir=?t?", "."}},
      {{"-t", "txt"}, "grep", {"-rl", "needle", "--include=*.txt", "."}},
      {{"-g", "a/*"}, "find", {".", "-type", "f", "-path", "./a/*", "!", "-path", "./a/*/*"}},
      {{"-g", "**/?t?/*"}, "find", {".", "-type", "f", "-path", "*/?t?/*", "!", "-path", "*/?t?/*/*"}},
      {{"-g", "*/??.TXT"}, "find", {".", "-type", "f", "-path", "./*/??.TXT", "!", "-path", "./*/*/*"}},
      {{"--iglob", "*.TXT"}, "find", {".", "-type", "f", "-iname", "*.TXT"}},
      {{"--iglob", "CAF?.txt"}, "find", {".", "-type", "f", "-iname", "CAF?.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rg_filters.back());
    const Strings expected = tool(c.program, c.reference);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(rg(c.rg_filters), expected);
  }
}

// A listing prints each name's bytes as they are on disk, whichever walk
// produced it, and a search over the sorted listing opens those names.
TEST_F(RgByteNames, ListingsPrintTheNamesFindPrints) {
  const std::string sub = (dir_.path() / "\xe9t\xe9").string();
  struct Case {
    Strings rg_args;
    std::string program;
    Strings reference;
  };
  const Case cases[] = {
      {{"--files"}, "find", {".", "-type", "f"}},
      {{"--files", "--sortr", "path"}, "find", {".", "-type", "f"}},
      {{"--files", "-g", "*.txt"}, "find", {".", "-type", "f", "-name", "*.txt"}},
      {{"--files", sub}, "find", {sub, "-type", "f"}},
      {{"-l", "needle", "--sortr", "path"}, "grep", {"-rl", "needle", "."}},
      {{"-l", "needle", "--sortr", "path", sub}, "grep", {"-rl", "needle", sub}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rg_args.front() + " " + c.rg_args.back());
    const Strings expected = tool(c.program, c.reference);
    ASSERT_GE(expected.size(), 3u);
    EXPECT_EQ(rg_raw(c.rg_args), expected);
  }
}

}  // namespace
}  // namespace ravlin::tovik::grep

/*
 * Checks which entries a directory walk still shows once ignore files are applied. For a table of
 * cases a temporary tree is laid out with a repository, a home and an XDG folder; git says what it
 * excludes, and collect_entries_native must list exactly the rest. The later tests write their
 * expected lists by hand, which lets them cover .ignore files and folders outside a repository.
 * They also check the parts beneath the walk: the recording of entry names, the lookup of the
 * global excludes file and the path helpers. The comparisons with git need it installed.
 */
#include "tovik/walker/ignore.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "walk_fixture.hpp"

namespace ravlin::tovik::walker {
namespace {

using ravlin::testing::TempDir;
using ravlin::testing::write_file;
using Strings = std::vector<std::string>;

// Sets environment variables for the length of a test.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv can overwrite what getenv points to. A variable that
    // was not set is kept as nullopt, which differs from one set to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Undone from the back, so that a name set twice ends on its original value: the first entry
    // saved for it is the last one restored.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What `body` returns when run in a child process whose working directory is
// `dir`.
std::string in_directory(const std::filesystem::path& dir, const std::function<std::string()>& body) {
  int fds[2];
  // Failures come back as text, so the caller's comparison fails and shows the reason.
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Stays 1 unless the folder could be entered and the whole text was written. The child ends
    // with _exit, so the exit handlers and buffered output it inherited from the test process are
    // not run a second time.
    int code = 1;
    if (::chdir(dir.c_str()) == 0) {
      // A gtest failure inside body is recorded in the child only; the parent judges by the
      // returned text.
      const std::string text = body();
      code = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 only when no write end is open any more, which is why the parent closes its own
  // first. Reading comes before waitpid because a child with more text than the pipe holds would
  // block in write while the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// The three folders lie side by side, so nothing written to home or xdg turns up in a walk of
// repo. They are only names until lay_out creates them.
struct Tree {
  TempDir dir{"ravlin-ignore"};
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path xdg() const { return dir / "xdg"; }
  std::filesystem::path repo() const { return dir / "repo"; }
};

// Dot files are listed, so ".gitignore" itself appears in the expected lists, while ".git" is left
// out, just as git_visible leaves it out. No user folders are set here.
WalkOptions ignoring() {
  WalkOptions o;
  o.hidden = true;
  o.skip_git_dir = true;
  o.ignore_files = true;
  return o;
}

// The tree's own home and XDG folders, handed to the walk.
WalkOptions ignoring(const Tree& t) {
  WalkOptions o = ignoring();
  o.git_folders = {t.home().string(), t.xdg().string()};
  return o;
}

// The entries keep the order of the walk. Callers compare them with sorted lists, so that order is
// under test too. A failed walk is recorded as a failure and gives an empty list.
Strings walk_visible(const std::filesystem::path& root, const WalkOptions& o) {
  Strings out;
  NoHeartbeat hb;
  auto r = collect_entries_native(root.string(), o, hb);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (r)
    for (const auto& e : r->entries) out.push_back(e.relative_path);
  return out;
}

// Names the same home and XDG folders that ignoring(t) hands to the walk, so both sides read the
// same user configuration, and turns the system-wide file off.
process::Environment git_env(const Tree& t) {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", t.home().string()},
          {"XDG_CONFIG_HOME", t.xdg().string()},
          {"GIT_CONFIG_NOSYSTEM", "1"}};
}

void git(const Tree& t, const Strings& args) {
  process::Command c("git", args);
  c.env = git_env(t);
  c.cwd = t.repo();
  auto out = process::run(c);
  // A fatal check leaves only this helper; the calling test goes on after it.
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
}

// What git shows below the repository: every path that neither git's
// check-ignore nor an ignored ancestor excludes.
Strings git_visible(const Tree& t) {
  Strings all;
  for (auto it = std::filesystem::recursive_directory_iterator(t.repo());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Keeps the iterator from descending into the folder it has just reached; continue alone
      // would skip only the entry itself.
      it.disable_recursion_pending();
      continue;
    }
    all.push_back(std::filesystem::relative(it->path(), t.repo()).string());
  }
  // Paths go in and come out NUL-separated, byte for byte.
  process::Command c("git", {"check-ignore", "--no-index", "--stdin", "-z"});
  c.stdin_data.emplace();
  // Adding the character appends a real NUL byte; the string literal "\0" would count as empty and
  // append nothing.
  for (const auto& p : all) *c.stdin_data += p + '\0';
  c.env = git_env(t);
  c.cwd = t.repo();
  auto out = process::run(c);
  // check-ignore exits with 0 when some path is ignored and with 1 when none is, so both are good
  // answers; a real error gives another code.
  EXPECT_TRUE(out && (out->status.code == 0 || out->status.code == 1)) << (out ? out->stderr_text : "");
  std::set<std::string> ignored;
  std::string_view text = out->stdout_text;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    ignored.insert(std::string(text.substr(0, nul)));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  Strings visible;
  for (const auto& p : all) {
    bool hidden = false;
    // Climbs from the path through its parents until the empty path. With "whole/" and
    // "!whole/file" the file stays hidden because "whole" is ignored: git does not re-include
    // anything below an excluded folder.
    for (std::filesystem::path q = p; !q.empty(); q = q.parent_path()) {
      if (ignored.count(q.string())) hidden = true;
    }
    if (!hidden) visible.push_back(p);
  }
  std::sort(visible.begin(), visible.end());
  return visible;
}

// A path goes into the repository unless it starts with "@xdg/", "@home/" or "@abs/", which stand
// for the XDG folder, the home folder and the temporary directory that holds them all. "@ABS@" in
// a content or a command becomes the absolute path of that directory.
struct OracleCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path → content ("/" suffix: directory)
  std::vector<Strings> git_commands = {};                  // run in the repository after it is created
};

// No row states what should be visible; git supplies the answer at run time. A row therefore needs
// names its rules hide next to near misses they do not, such as "sub/root_only.txt" beside
// "root_only.txt" for "/root_only.txt". In the rows on configuration, two excludes files with
// different endings show by the surviving file which one was read.
const OracleCase kOracleCases[] = {
    {"patterns",
     {{".gitignore", "*.log\nbuild/\n!keep.log\n/root_only.txt\ndoc/*.txt\n**/deep/x.c\nfoo/**\n"},
      {"a.log", ""},
      {"keep.log", ""},
      {"sub/b.log", ""},
      {"build/o.o", ""},
      {"sub/build/o.o", ""},
      {"other/build", ""},
      {"root_only.txt", ""},
      {"sub/root_only.txt", ""},
      {"doc/a.txt", ""},
      {"doc/sub/b.txt", ""},
      {"a/deep/x.c", ""},
      {"deep/x.c", ""},
      {"deep/y.c", ""},
      {"foo/bar/baz", ""},
      {"notfoo/bar", ""}}},
    {"nested negation",
     {{".gitignore", "*.txt\n"},
      {"sub/.gitignore", "!keep.txt\n"},
      {"a.txt", ""},
      {"sub/keep.txt", ""},
      {"sub/other.txt", ""},
      {"sub/deeper/keep.txt", ""}}},
    {"directory contents and re-include",
     {{".gitignore", "dir/*\n!dir/keep\nwhole/\n!whole/file\n"},
      {"dir/keep", ""},
      {"dir/other", ""},
      {"whole/file", ""},
      {"whole/x", ""}}},
    {"escapes and classes",
     {{".gitignore", "\\#notcomment\n\\!bang\nspace\\ \ntrail   \n[abc].c\n[!x]y.z\n?.q\n# comment\n"},
      {"#notcomment", ""},
      {"!bang", ""},
      {"space ", ""},
      {"trail", ""},
      {"a.c", ""},
      {"d.c", ""},
      {"ay.z", ""},
      {"xy.z", ""},
      {"1.q", ""},
      {"12.q", ""}}},
    {"middle double star and directory-only patterns",
     {{".gitignore", "a/**/b\nname/\n"},
      {"a/b", ""},
      {"a/x/b", ""},
      {"a/x/y/b", ""},
      {"c/a/b", ""},
      {"name/inside", ""},
      {"sub/name", ""}}},
    {"exclude file",
     {{".git/info/exclude", "secret*\n!secret.keep\n"},
      {".gitignore", "!secret.visible\n"},
      {"secret.env", ""},
      {"sub/secret2", ""},
      {"secret.keep", ""},
      {"secret.visible", ""},
      {"public", ""}}},
    {"global excludes from the XDG folder",
     {{"@xdg/git/ignore", "*.tmp\n/anchored.txt\n"},
      {".gitignore", "!important.tmp\n"},
      {"a.tmp", ""},
      {"sub/b.tmp", ""},
      {"important.tmp", ""},
      {"anchored.txt", ""},
      {"sub/anchored.txt", ""},
      {"c.txt", ""}}},
    {"global excludes named in the home configuration",
     {{"@home/.gitconfig", "[core]\n\texcludesFile = \"~/my-ignore\"\n"},
      {"@home/my-ignore", "*.bak\n"},
      {"@xdg/git/ignore", "*.txt\n"},
      {"a.bak", ""},
      {"b.txt", ""}}},
    {"global excludes named in the XDG configuration",
     {{"@xdg/git/config",
       "[core]\n  excludesfile = "
       "@ABS@/elsewhere\n"},
      {"@abs/elsewhere", "*.o\n"},
      {"x.o", ""},
      {"y.c", ""}}},
    {"a reversed range matches its first character",
     {{".gitignore", "[z-a]x\n[c-a]*.y\n"}, {"zx", ""}, {"ax", ""}, {"mx", ""}, {"cq.y", ""}, {"aq.y", ""}}},
    {"core.ignorecase reaches every git ignore file",
     {{".gitignore", "CASE.txt\nBuild/\n*.LOG\n[A-C]x\n"},
      {".git/info/exclude", "SECRET\n"},
      {"@xdg/git/ignore", "*.TMP\n"},
      {"case.txt", ""},
      {"build/o", ""},
      {"a.log", ""},
      {"bx", ""},
      {"secret", ""},
      {"x.tmp", ""},
      {"other.txt", ""}},
     {{"config", "core.ignorecase", "true"}}},
    {"without core.ignorecase letter case counts",
     {{".gitignore", "CASE.txt\n"}, {"@xdg/git/ignore", "*.TMP\n"}, {"case.txt", ""}, {"CASE.txt", ""}, {"x.tmp", ""}}},
    {"the last excludesFile of [core] wins",
     {{"@home/.gitconfig", "[core]\n\texcludesFile = @ABS@/one\n\texcludesFile = @ABS@/two\n"},
      {"@abs/one", "*.one\n"},
      {"@abs/two", "*.two\n"},
      {"a.one", ""},
      {"b.two", ""}}},
    {"excludesFile outside [core] does not count",
     {{"@home/.gitconfig",
       "[core]\n\texcludesFile = @ABS@/one\n[user]\n\texcludesFile = @ABS@/two\n"
       "[core \"sub\"]\n\texcludesFile = @ABS@/two\n"},
      {"@abs/one", "*.one\n"},
      {"@abs/two", "*.two\n"},
      {"a.one", ""},
      {"b.two", ""}}},
    {"comments after the value are dropped",
     {{"@home/.gitconfig", "# a comment\n[core]\n\texcludesFile = @ABS@/one ; why\n; excludesFile = @ABS@/two\n"},
      {"@abs/one", "*.one\n"},
      {"@abs/two", "*.two\n"},
      {"a.one", ""},
      {"b.two", ""}}},
    {"an empty excludesFile reads no global file",
     {{"@home/.gitconfig", "[core]\n\texcludesFile = @ABS@/one\n[core]\n\texcludesFile =\n"},
      {"@abs/one", "*.one\n"},
      {"@xdg/git/ignore", "*.tmp\n"},
      {"a.one", ""},
      {"b.tmp", ""}}},
    {"the repository configuration outranks the user's",
     {{"@home/.gitconfig", "[core]\n\texcludesFile = @ABS@/one\n"},
      {"@abs/one", "*.one\n"},
      {"@abs/two", "*.two\n"},
      {"a.one", ""},
      {"b.two", ""}},
     {{"config", "core.excludesFile", "@ABS@/two"}}},
    {"included configuration files count",
     {{"@home/.gitconfig", "[include]\n\tpath = included.cfg\n"},
      {"@home/included.cfg", "[core]\nexcludesFile = @ABS@/inc\n"},
      {"@abs/inc", "*.inc\n"},
      {"a.inc", ""},
      {"b.txt", ""}}},
    // Names are bytes: Latin-1 names that are not UTF-8 match like any other,
    // "?" and classes take one byte (a UTF-8 "\xc3\xa9" is two).
    {"names that are not UTF-8",
     {{".gitignore", "a/*\n!a/keep\n?.txt\ncaf[\xe0-\xef]*\n\xe9t\xe9/\n*\xff*\n[!a-z].c\n"},
      {"a/\xe9", ""},
      {"a/keep", ""},
      {"\xe9.txt", ""},
      {"\xc3\xa9.txt", ""},
      {"caf\xe9.md", ""},
      {"cafe.md", ""},
      {"\xe9t\xe9/x", ""},
      {"x\xffy", ""},
      {"\xe9.c", ""},
      {"b.c", ""}}},
    {"the home configuration outranks the XDG one",
     {{"@xdg/git/config", "[core]\n\texcludesFile = @ABS@/one\n"},
      {"@home/.gitconfig", "[core]\n\texcludesFile = @ABS@/two\n"},
      {"@abs/one", "*.one\n"},
      {"@abs/two", "*.two\n"},
      {"a.one", ""},
      {"b.two", ""}}},
};

std::string with_abs(std::string text, const Tree& t) {
  const std::string marker = "@ABS@";
  // The search resumes where the inserted path begins, so it ends as long as the temporary
  // directory's own name does not contain the marker.
  for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos))
    text.replace(pos, marker.size(), t.dir.path().string());
  return text;
}

void lay_out(const Tree& t, const OracleCase& c) {
  std::filesystem::create_directories(t.repo());
  std::filesystem::create_directories(t.home());
  std::filesystem::create_directories(t.xdg());
  // Comes before the files are written, because it creates ".git": the commands need a repository
  // to configure, and a row's ".git/info/exclude" has to replace whatever git init put there.
  git(t, {"init", "-q", "."});
  for (const auto& command : c.git_commands) {
    Strings args;
    for (const auto& a : command) args.push_back(with_abs(a, t));
    git(t, args);
  }
  for (const auto& [path, content] : c.files) {
    std::filesystem::path target;
    const std::string text = with_abs(content, t);
    if (path.starts_with("@xdg/")) {
      // Drops the five characters of "@xdg/"; "@home/" below has six, so "@home/.gitconfig" lands
      // at ".gitconfig" in the home folder.
      target = t.xdg() / path.substr(5);
    } else if (path.starts_with("@home/")) {
      target = t.home() / path.substr(6);
    } else if (path.starts_with("@abs/")) {
      // The same folder that with_abs puts in place of "@ABS@", so "@abs/one" creates the file
      // that "@ABS@/one" names in a configuration.
      target = t.dir / path.substr(5);
    } else {
      target = t.repo() / path;
    }
    write_file(target, text);
  }
}

TEST(IgnoreOracle, WalkShowsWhatGitShows) {
  for (const auto& c : kOracleCases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, so no ignore file or setting carries over from the one before.
    Tree t;
    lay_out(t, c);
    const Strings expected = git_visible(t);
    EXPECT_EQ(walk_visible(t.repo(), ignoring(t)), expected);
  }
}

// The same as git lists it: tracked files after "git add -A" honour every
// ignore rule, "git ls-files -o --exclude-standard" shows the rest.
TEST(IgnoreOracle, FilesMatchGitLsFiles) {
  for (const auto& c : kOracleCases) {
    SCOPED_TRACE(c.name);
    Tree t;
    lay_out(t, c);
    // Nothing has been added to the index, so --others covers each file that is not ignored.
    // --exclude-standard makes git read .gitignore files, the exclude file and the user's global
    // one.
    process::Command ls("git", {"ls-files", "--others", "--exclude-standard", "-z"});
    ls.env = git_env(t);
    ls.cwd = t.repo();
    auto out = process::run(ls);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
    Strings expected;
    std::string_view text = out->stdout_text;
    while (!text.empty()) {
      const auto nul = text.find('\0');
      expected.emplace_back(text.substr(0, nul));
      if (nul == std::string_view::npos) break;
      text.remove_prefix(nul + 1);
    }
    std::sort(expected.begin(), expected.end());
    Strings files;
    NoHeartbeat hb;
    auto r = collect_entries_native(t.repo().string(), ignoring(t), hb);
    ASSERT_TRUE(r) << r.error().message();
    // Without further options ls-files names files and not the folders that hold them, so the
    // folders the walk lists are left out of the comparison.
    for (const auto& e : r->entries)
      if (e.kind == EntryKind::File) files.push_back(e.relative_path);
    EXPECT_EQ(files, expected);
  }
}

TEST(IgnoreOracle, WalkFromASubdirectoryUsesTheRepositoryRules) {
  Tree t;
  lay_out(t, {"sub",
              {{".gitignore", "*.log\n/top.txt\nsub/only/\nsub/x.tmp\n"},
               {".git/info/exclude", "*.x\n"},
               {"sub/a.log", ""},
               {"sub/top.txt", ""},
               {"sub/only/f", ""},
               {"sub/b.x", ""},
               {"sub/ok", ""},
               {"sub/x.tmp", ""}}});
  Strings expected;
  // Cuts "sub/" off, because the walk reports paths relative to its own root.
  for (const auto& p : git_visible(t))
    if (p.starts_with("sub/")) expected.push_back(p.substr(4));
  // Written out so that the rules are pinned down apart from git: "a.log" falls to "*.log", "only"
  // and "x.tmp" to patterns that name "sub/", and "b.x" to the exclude file. "top.txt" stays,
  // since "/top.txt" is tied to the repository root and not to the folder where the walk begins.
  EXPECT_EQ(expected, (Strings{"ok", "top.txt"}));
  // However the root is spelled: "<cwd>/." is what a search of "." from
  // inside the folder walks.
  for (const std::string root : {"sub", "sub/", "sub/.", "sub/./", "sub//."}) {
    EXPECT_EQ(walk_visible(t.repo().string() + "/" + root, ignoring(t)), expected) << root;
  }
}

// No walk reads the user's configuration from the process environment: with
// HOME and XDG_CONFIG_HOME pointing at a global excludes file that ignores
// "*.cpp", only a walk that is handed those folders ignores them.
TEST(IgnoreOracle, UserFoldersComeFromTheOptionsOnly) {
  Tree t;
  // The same rule is planted in both places where a user's global file can lie, so each of the
  // walks below would find one if it looked there.
  lay_out(t, {"env",
              {{"@xdg/git/ignore", "*.cpp\n"}, {"@home/.config/git/ignore", "*.cpp\n"}, {"a.cpp", ""}, {"b.h", ""}}});
  ScopedEnv env;
  env.set("HOME", t.home().string());
  env.set("XDG_CONFIG_HOME", t.xdg().string());
  EXPECT_EQ(walk_visible(t.repo(), ignoring()), (Strings{"a.cpp", "b.h"}));
  EXPECT_EQ(walk_visible(t.repo(), ignoring(t)), (Strings{"b.h"}));
  // With no XDG folder given, the walk falls back to ".config/git/ignore" below the home folder.
  WalkOptions home_only = ignoring();
  home_only.git_folders.home = t.home().string();
  EXPECT_EQ(walk_visible(t.repo(), home_only), (Strings{"b.h"}));
}

// Every test below walks without user folders: no git configuration of the
// machine can reach it.
class IgnoreRules : public ::testing::Test {};

TEST_F(IgnoreRules, IgnoreFilesOutrankGitignoreAtEveryDepth) {
  TempDir t;
  test::make_tree(t.path(), {".git/", "a/b/x.log", "a/b/y.log", "a/b/z.txt", "c/skip.txt", "c/keep.txt"});
  write_file(t / ".ignore", "!x.log\n");
  write_file(t / "a/b/.gitignore", "*.log\n");
  write_file(t / "c/.gitignore", "!skip.txt\n");
  write_file(t / "c/.ignore", "skip.txt\n");
  write_file(t / ".git/info/exclude", "keep.txt\n");
  // "x.log" survives the nearer "*.log" because the "!x.log" in the top .ignore ranks above any
  // .gitignore. In "c" the .ignore hides "skip.txt" against the "!skip.txt" beside it, and
  // "keep.txt" falls to the exclude file.
  EXPECT_EQ(walk_visible(t.path(), ignoring()), (Strings{".ignore", "a", "a/b", "a/b/.gitignore", "a/b/x.log",
                                                         "a/b/z.txt", "c", "c/.gitignore", "c/.ignore"}));
  WalkOptions off = ignoring();
  off.ignore_files = false;
  // All twelve entries, the ignore files among them; ".git" is still left out, because a separate
  // option controls that.
  EXPECT_EQ(walk_visible(t.path(), off).size(), 12u);
}

TEST_F(IgnoreRules, GitignoreOutsideARepositoryCountsButExcludesDoNot) {
  TempDir t;
  write_file(t / "xdg/git/ignore", "*.g\n");
  test::make_tree(t.path(), {"plain/a.txt", "plain/b.g", "plain/c.md"});
  write_file(t / "plain/.gitignore", "*.md\n");
  WalkOptions o = ignoring();
  o.git_folders.xdg_config_home = (t / "xdg").string();
  // "c.md" is gone through the .gitignore, but "b.g" stays although the global file lists "*.g":
  // with no ".git" here, that file does not apply.
  EXPECT_EQ(walk_visible(t / "plain", o), (Strings{".gitignore", "a.txt", "b.g"}));
}

TEST_F(IgnoreRules, NestedRepositoryStopsOnlyTheOuterExcludeFile) {
  TempDir t;
  test::make_tree(t.path(), {".git/info/", "inner/.git/info/", "inner/a.out", "inner/b.log", "inner/c.tmp", "d.out"});
  write_file(t / ".git/info/exclude", "*.out\n");
  write_file(t / ".gitignore", "*.log\n");
  write_file(t / ".ignore", "*.tmp\n");
  WalkOptions o = ignoring();
  // The outer exclude file hides "d.out" but not "inner/a.out", since "inner" is a repository of
  // its own. The outer .gitignore and .ignore still reach inside and hide "b.log" and "c.tmp".
  EXPECT_EQ(walk_visible(t.path(), o), (Strings{".gitignore", ".ignore", "inner", "inner/a.out"}));
}

TEST_F(IgnoreRules, WalkRootInsideAnIgnoredDirectoryIsStillListed) {
  TempDir t;
  test::make_tree(t.path(), {".git/", "build/gen/a.c", "build/gen/b.log", "build/gen/tmp/x", "build/other"});
  // The literal is split after the byte order mark because the "b" of "build" is a hex digit and
  // would be read into the last escape.
  write_file(t / ".gitignore",
             "\xEF\xBB\xBF"
             "build/\n*.log\ntmp/\n");
  // Being below the ignored "build" does not empty the walk, for its root was asked for by name.
  // The rules from above still hold for what lies inside: "b.log" and "tmp" are hidden.
  EXPECT_EQ(walk_visible(t / "build/gen", ignoring()), (Strings{"a.c"}));
  // The same walk with a relative root, in a child process working in the
  // tree (the test's own working directory never changes).
  EXPECT_EQ(in_directory(t.path(),
                         [] {
                           // Only one string comes back through the pipe, so the paths are joined
                           // with line ends.
                           std::string out;
                           for (const auto& p : walk_visible("build/gen", ignoring())) out += p + "\n";
                           return out;
                         }),
            "a.c\n");
}

TEST_F(IgnoreRules, DirectoryNamedGitignoreAndGitFileMarkers) {
  TempDir t;
  TempDir xdg;
  write_file(xdg / "git/ignore", "*.log\n");
  test::make_tree(t.path(), {"norepo/.gitignore/x", "norepo/a.log", "wt/.git", "wt/f.log", "wt/sub/.gitignore/y"});
  // A ".git" file makes its directory a repository root (so the global
  // excludes apply there), a directory named ".gitignore" is no ignore file.
  WalkOptions o = ignoring();
  // The marker file "wt/.git" is listed here, since skipping is off. "wt/f.log" is hidden and
  // "norepo/a.log" is not, although the same global "*.log" is on offer to both.
  o.skip_git_dir = false;
  o.git_folders.xdg_config_home = xdg.path().string();
  EXPECT_EQ(walk_visible(t.path(), o),
            (Strings{"norepo", "norepo/.gitignore", "norepo/.gitignore/x", "norepo/a.log", "wt", "wt/.git", "wt/sub",
                     "wt/sub/.gitignore", "wt/sub/.gitignore/y"}));
}

TEST_F(IgnoreRules, EntryNameRecording) {
  struct Case {
    const char* name;
    EntryKind kind;
    IgnoreEntryNames expected;
  };
  // A ".git" counts whether it is a folder or a file, and a ".jj" folder sets just one of the two
  // flags that ".git" sets. A folder named ".gitignore" sets none, while a symlink named ".ignore"
  // counts like a file.
  const Case cases[] = {
      {".git", EntryKind::Directory, {false, false, true, true}},
      {".git", EntryKind::File, {false, false, true, true}},
      {".jj", EntryKind::Directory, {false, false, false, true}},
      {".gitignore", EntryKind::File, {false, true, false, false}},
      {".gitignore", EntryKind::Directory, {}},
      {".ignore", EntryKind::File, {true, false, false, false}},
      {".ignore", EntryKind::Symlink, {true, false, false, false}},
      {"other", EntryKind::File, {}},
  };
  for (const auto& c : cases) {
    // New for each row, so a flag cannot come from a name recorded earlier.
    IgnoreEntryNames n;
    n.record(c.name, c.kind);
    EXPECT_EQ(n.has_ignore, c.expected.has_ignore) << c.name;
    EXPECT_EQ(n.has_gitignore, c.expected.has_gitignore) << c.name;
    EXPECT_EQ(n.has_git, c.expected.has_git) << c.name;
    EXPECT_EQ(n.has_marker, c.expected.has_marker) << c.name;
  }
}

TEST_F(IgnoreRules, GlobalExcludesLookup) {
  struct Case {
    const char* name;
    bool home, xdg;                                          // which user folders the walk knows
    std::vector<std::pair<std::string, std::string>> files;  // below a temp folder
    const char* root;                                        // the repository root below it
    std::optional<std::string> expected;                     // below the temp folder unless absolute
  };
  // The rows go from the weakest source to the strongest. With no folders there is no file; home
  // alone gives its ".config/git/ignore", an XDG folder gives its own "git/ignore", and an
  // excludesFile setting replaces either default. The defaults are returned as paths although
  // nothing was written there, so the lookup does not require the file to exist.
  const Case cases[] = {
      {"no folders", false, false, {}, "repo", std::nullopt},
      {"home only", true, false, {}, "repo", "home/.config/git/ignore"},
      {"XDG folder", true, true, {}, "repo", "xdg/git/ignore"},
      {"XDG configuration", true, true, {{"xdg/git/config", "[core]\nExcludesFile=/from/xdg\n"}}, "repo", "/from/xdg"},
      {"home configuration with ~",
       true,
       true,
       {{"xdg/git/config", "[core]\nExcludesFile=/from/xdg\n"},
        {"home/.gitconfig", "[core]\n  excludesfile = \"~/x y\"\n"}},
       "repo",
       "home/x y"},
      {"a relative path is taken from the repository",
       true,
       true,
       {{"home/.gitconfig", "[core]\nexcludesFile = rel\n"}},
       "repo",
       "repo/rel"},
      {"a worktree reads its main repository's configuration",
       true,
       true,
       {{"wt/.git", "gitdir: ../main/.git/worktrees/wt\n"},
        {"main/.git/worktrees/wt/commondir", "../..\n"},
        {"main/.git/config", "[core]\nexcludesFile = /from/main\n"}},
       "wt",
       "/from/main"},
      {"a submodule reads its git directory's configuration",
       true,
       true,
       {{"sm/.git", "gitdir: ../repo/.git/modules/sm\n"},
        {"repo/.git/modules/sm/config", "[core]\nexcludesFile = /from/module\n"}},
       "sm",
       "/from/module"},
  };
  // In the worktree row the ".git" file leads to "main/.git/worktrees/wt", and the "../.." in its
  // commondir leads from there back to "main/.git", whose configuration counts. The submodule's
  // git folder has no commondir, so the configuration inside it is read directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::filesystem::create_directories(d / "repo/.git");
    for (const auto& [path, text] : c.files) write_file(d / path, text);
    GitConfigFolders user;
    if (c.home) user.home = (d / "home").string();
    if (c.xdg) user.xdg_config_home = (d / "xdg").string();
    std::optional<std::string> want = c.expected;
    // Turns "home/x y" into a path below this row's temporary folder; "/from/xdg" is absolute and
    // stays as it is, as does the absence of a value.
    if (want && !want->starts_with('/')) want = (d / *want).string();
    EXPECT_EQ(read_git_ignore_settings(user, (d / c.root).string()).excludes_file, want);
  }
}

TEST_F(IgnoreRules, OnlyASmallRegularFileLinksToAGitFolder) {
  // What the link would find: a configuration naming its own excludes file.
  const auto linked = [](const TempDir& d) {
    write_file(d / "main/.git/config", "[core]\nexcludesFile = /from/main\n");
    std::filesystem::create_directories(d / "wt");
  };
  // No user folders are known, so an excludes file in the result can only come from the linked
  // configuration.
  const GitConfigFolders user{.home = std::nullopt, .xdg_config_home = std::nullopt};
  {
    SCOPED_TRACE("a named pipe is not waited on");
    TempDir d;
    linked(d);
    // Opening a pipe that has no writer blocks the reader, so a lookup that opened it the plain
    // way would hang this test.
    ASSERT_EQ(::mkfifo((d / "wt/.git").c_str(), 0600), 0);
    EXPECT_EQ(read_git_ignore_settings(user, (d / "wt").string()).excludes_file, std::nullopt);
  }
  {
    SCOPED_TRACE("a link file past a mebibyte is none");
    TempDir d;
    linked(d);
    // The first line is a valid link, so only the size can rule it out: 21 bytes of link and
    // 1,048,576 bytes of filler, just past the limit.
    write_file(d / "wt/.git", "gitdir: ../main/.git\n" + std::string(std::size_t{1} << 20, '#'));
    EXPECT_EQ(read_git_ignore_settings(user, (d / "wt").string()).excludes_file, std::nullopt);
  }
  {
    SCOPED_TRACE("a small one links");
    TempDir d;
    linked(d);
    // The carriage return has to go along with the line feed, or the folder looked for would have
    // a name ending in it and not be found.
    write_file(d / "wt/.git", "gitdir: ../main/.git\r\n");
    EXPECT_EQ(read_git_ignore_settings(user, (d / "wt").string()).excludes_file, "/from/main");
  }
}

TEST_F(IgnoreRules, PathHelpers) {
  // Repeated calls climb until nullopt: "/a" gives "/" and then nothing, "a" gives "" and then
  // nothing. The empty string is thus a real step, the folder a relative path starts from, and a
  // loop must not take it for the end.
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/"), std::nullopt);
  // The slash at the end is dropped first; otherwise the parent of "a/b/" would be "a/b", the same
  // folder again.
  EXPECT_EQ(parent_path("a/b/"), "a");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(parent_path(""), std::nullopt);
  EXPECT_EQ(parent_path("./a"), ".");
  // An empty folder adds no slash, which would turn the relative ".git" into "/.git" at the file
  // system root; "/" in the next line does not get a second one.
  EXPECT_EQ(join_path("", ".git"), ".git");
  EXPECT_EQ(join_path("/", ".git"), "/.git");
  EXPECT_EQ(join_path("a", ".git"), "a/.git");
}

}  // namespace
}  // namespace ravlin::tovik::walker

#include "tovik/walker/ignore.hpp"

#include <cstdlib>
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
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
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

struct Tree {
  TempDir dir{"ravlin-ignore"};
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path xdg() const { return dir / "xdg"; }
  std::filesystem::path repo() const { return dir / "repo"; }
};

WalkOptions ignoring() {
  WalkOptions o;
  o.hidden = true;
  o.skip_git_dir = true;
  o.ignore_files = true;
  return o;
}

Strings walk_visible(const std::filesystem::path& root, const WalkOptions& o) {
  Strings out;
  NoHeartbeat hb;
  auto r = collect_entries_native(root.string(), o, hb);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (r)
    for (const auto& e : r->entries) out.push_back(e.relative_path);
  return out;
}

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
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
}

// What git shows below the repository: every path that neither git's
// check-ignore nor an ignored ancestor excludes.
Strings git_visible(const Tree& t) {
  Strings all;
  for (auto it = std::filesystem::recursive_directory_iterator(t.repo()); it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    all.push_back(std::filesystem::relative(it->path(), t.repo()).string());
  }
  Strings args{"check-ignore", "--no-index", "--"};
  args.insert(args.end(), all.begin(), all.end());
  process::Command c("git", args);
  c.env = git_env(t);
  c.cwd = t.repo();
  auto out = process::run(c);
  EXPECT_TRUE(out && (out->status.code == 0 || out->status.code == 1)) << (out ? out->stderr_text : "");
  std::set<std::string> ignored;
  std::string_view text = out->stdout_text;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    ignored.insert(std::string(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  Strings visible;
  for (const auto& p : all) {
    bool hidden = false;
    for (std::filesystem::path q = p; !q.empty(); q = q.parent_path()) {
      if (ignored.count(q.string())) hidden = true;
    }
    if (!hidden) visible.push_back(p);
  }
  std::sort(visible.begin(), visible.end());
  return visible;
}

struct OracleCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path → content ("/" suffix: directory)
};

const OracleCase kOracleCases[] = {
    {"patterns",
     {{".gitignore", "*.log\nbuild/\n!keep.log\n/root_only.txt\ndoc/*.txt\n**/deep/x.c\nfoo/**\n"},
      {"a.log", ""}, {"keep.log", ""}, {"sub/b.log", ""}, {"build/o.o", ""}, {"sub/build/o.o", ""},
      {"other/build", ""}, {"root_only.txt", ""}, {"sub/root_only.txt", ""}, {"doc/a.txt", ""},
      {"doc/sub/b.txt", ""}, {"a/deep/x.c", ""}, {"deep/x.c", ""}, {"deep/y.c", ""}, {"foo/bar/baz", ""},
      {"notfoo/bar", ""}}},
    {"nested negation",
     {{".gitignore", "*.txt\n"}, {"sub/.gitignore", "!keep.txt\n"}, {"a.txt", ""}, {"sub/keep.txt", ""},
      {"sub/other.txt", ""}, {"sub/deeper/keep.txt", ""}}},
    {"directory contents and re-include",
     {{".gitignore", "dir/*\n!dir/keep\nwhole/\n!whole/file\n"}, {"dir/keep", ""}, {"dir/other", ""},
      {"whole/file", ""}, {"whole/x", ""}}},
    {"escapes and classes",
     {{".gitignore", "\\#notcomment\n\\!bang\nspace\\ \ntrail   \n[abc].c\n[!x]y.z\n?.q\n# comment\n"},
      {"#notcomment", ""}, {"!bang", ""}, {"space ", ""}, {"trail", ""}, {"a.c", ""}, {"d.c", ""},
      {"ay.z", ""}, {"xy.z", ""}, {"1.q", ""}, {"12.q", ""}}},
    {"middle double star and directory-only patterns",
     {{".gitignore", "a/**/b\nname/\n"}, {"a/b", ""}, {"a/x/b", ""}, {"a/x/y/b", ""}, {"c/a/b", ""},
      {"name/inside", ""}, {"sub/name", ""}}},
    {"exclude file",
     {{".git/info/exclude", "secret*\n!secret.keep\n"}, {".gitignore", "!secret.visible\n"},
      {"secret.env", ""}, {"sub/secret2", ""}, {"secret.keep", ""}, {"secret.visible", ""}, {"public", ""}}},
    {"global excludes from the XDG folder",
     {{"@xdg/git/ignore", "*.tmp\n/anchored.txt\n"}, {".gitignore", "!important.tmp\n"},
      {"a.tmp", ""}, {"sub/b.tmp", ""}, {"important.tmp", ""}, {"anchored.txt", ""}, {"sub/anchored.txt", ""},
      {"c.txt", ""}}},
    {"global excludes named in the home configuration",
     {{"@home/.gitconfig", "[core]\n\texcludesFile = \"~/my-ignore\"\n"}, {"@home/my-ignore", "*.bak\n"},
      {"@xdg/git/ignore", "*.txt\n"}, {"a.bak", ""}, {"b.txt", ""}}},
    {"global excludes named in the XDG configuration",
     {{"@xdg/git/config", "[core]\n  excludesfile = " "@ABS@/elsewhere\n"}, {"@abs/elsewhere", "*.o\n"},
      {"x.o", ""}, {"y.c", ""}}},
};

void lay_out(const Tree& t, const OracleCase& c) {
  std::filesystem::create_directories(t.repo());
  std::filesystem::create_directories(t.home());
  std::filesystem::create_directories(t.xdg());
  git(t, {"init", "-q", "."});
  for (const auto& [path, content] : c.files) {
    std::filesystem::path target;
    std::string text = content;
    const std::string abs_marker = "@ABS@";
    if (auto pos = text.find(abs_marker); pos != std::string::npos) text.replace(pos, abs_marker.size(), t.dir.path().string());
    if (path.starts_with("@xdg/")) {
      target = t.xdg() / path.substr(5);
    } else if (path.starts_with("@home/")) {
      target = t.home() / path.substr(6);
    } else if (path.starts_with("@abs/")) {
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
    Tree t;
    lay_out(t, c);
    ScopedEnv env;
    env.set("HOME", t.home().string());
    env.set("XDG_CONFIG_HOME", t.xdg().string());
    const Strings expected = git_visible(t);
    EXPECT_EQ(walk_visible(t.repo(), ignoring()), expected);
  }
}

TEST(IgnoreOracle, WalkFromASubdirectoryUsesTheRepositoryRules) {
  Tree t;
  lay_out(t, {"sub", {{".gitignore", "*.log\n/top.txt\nsub/only/\n"}, {".git/info/exclude", "*.x\n"},
                      {"sub/a.log", ""}, {"sub/top.txt", ""}, {"sub/only/f", ""}, {"sub/b.x", ""}, {"sub/ok", ""}}});
  ScopedEnv env;
  env.set("HOME", t.home().string());
  env.set("XDG_CONFIG_HOME", t.xdg().string());
  Strings expected;
  for (const auto& p : git_visible(t))
    if (p.starts_with("sub/")) expected.push_back(p.substr(4));
  EXPECT_EQ(walk_visible(t.repo() / "sub", ignoring()), expected);
  EXPECT_EQ(expected, (Strings{"ok", "top.txt"}));
}

// The user's own git configuration must not leak into these tests.
class IgnoreRules : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
  }
  TempDir home_{"ravlin-home"};
  ScopedEnv env_;
};

TEST_F(IgnoreRules, IgnoreFilesOutrankGitignoreAtEveryDepth) {
  TempDir t;
  test::make_tree(t.path(), {".git/", "a/b/x.log", "a/b/y.log", "a/b/z.txt", "c/skip.txt", "c/keep.txt"});
  write_file(t / ".ignore", "!x.log\n");
  write_file(t / "a/b/.gitignore", "*.log\n");
  write_file(t / "c/.gitignore", "!skip.txt\n");
  write_file(t / "c/.ignore", "skip.txt\n");
  write_file(t / ".git/info/exclude", "keep.txt\n");
  EXPECT_EQ(walk_visible(t.path(), ignoring()),
            (Strings{".ignore", "a", "a/b", "a/b/.gitignore", "a/b/x.log", "a/b/z.txt", "c", "c/.gitignore",
                     "c/.ignore"}));
  WalkOptions off = ignoring();
  off.ignore_files = false;
  EXPECT_EQ(walk_visible(t.path(), off).size(), 12u);
}

TEST_F(IgnoreRules, GitignoreOutsideARepositoryCountsButExcludesDoNot) {
  TempDir t;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (t / "xdg").string());
  write_file(t / "xdg/git/ignore", "*.g\n");
  test::make_tree(t.path(), {"plain/a.txt", "plain/b.g", "plain/c.md"});
  write_file(t / "plain/.gitignore", "*.md\n");
  EXPECT_EQ(walk_visible(t / "plain", ignoring()), (Strings{".gitignore", "a.txt", "b.g"}));
}

TEST_F(IgnoreRules, NestedRepositoryStopsOnlyTheOuterExcludeFile) {
  TempDir t;
  test::make_tree(t.path(), {".git/info/", "inner/.git/info/", "inner/a.out", "inner/b.log", "inner/c.tmp", "d.out"});
  write_file(t / ".git/info/exclude", "*.out\n");
  write_file(t / ".gitignore", "*.log\n");
  write_file(t / ".ignore", "*.tmp\n");
  WalkOptions o = ignoring();
  EXPECT_EQ(walk_visible(t.path(), o), (Strings{".gitignore", ".ignore", "inner", "inner/a.out"}));
}

TEST_F(IgnoreRules, WalkRootInsideAnIgnoredDirectoryIsStillListed) {
  TempDir t;
  test::make_tree(t.path(), {".git/", "build/gen/a.c", "build/gen/b.log", "build/gen/tmp/x", "build/other"});
  write_file(t / ".gitignore", "\xEF\xBB\xBF" "build/\n*.log\ntmp/\n");
  EXPECT_EQ(walk_visible(t / "build/gen", ignoring()), (Strings{"a.c"}));
  // The same walk with a relative root.
  std::error_code ec;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  const Strings relative = walk_visible("build/gen", ignoring());
  std::filesystem::current_path(old, ec);
  EXPECT_EQ(relative, (Strings{"a.c"}));
}

TEST_F(IgnoreRules, DirectoryNamedGitignoreAndGitFileMarkers) {
  TempDir t;
  write_file(home_.path() / "xdg/git/ignore", "*.log\n");
  test::make_tree(t.path(), {"norepo/.gitignore/x", "norepo/a.log", "wt/.git", "wt/f.log", "wt/sub/.gitignore/y"});
  // A ".git" file makes its directory a repository root (so the global
  // excludes apply there), a directory named ".gitignore" is no ignore file.
  WalkOptions o = ignoring();
  o.skip_git_dir = false;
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
    IgnoreEntryNames n;
    n.record(c.name, c.kind);
    EXPECT_EQ(n.has_ignore, c.expected.has_ignore) << c.name;
    EXPECT_EQ(n.has_gitignore, c.expected.has_gitignore) << c.name;
    EXPECT_EQ(n.has_git, c.expected.has_git) << c.name;
    EXPECT_EQ(n.has_marker, c.expected.has_marker) << c.name;
  }
}

TEST_F(IgnoreRules, GlobalExcludesLookup) {
  TempDir t;
  const auto home = t / "home";
  const auto xdg = t / "xdg";
  EXPECT_EQ(global_excludes_file(home, std::nullopt), home / ".config/git/ignore");
  EXPECT_EQ(global_excludes_file(home, xdg), xdg / "git/ignore");
  write_file(xdg / "git/config", "[core]\nExcludesFile=/from/xdg\n");
  EXPECT_EQ(global_excludes_file(home, xdg), std::filesystem::path("/from/xdg"));
  write_file(home / ".gitconfig", "  excludesfile = \"~/x y\"\n");
  EXPECT_EQ(global_excludes_file(home, xdg), home / "x y");
  EXPECT_EQ(global_excludes_file(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(IgnoreRules, PathHelpers) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/"), std::nullopt);
  EXPECT_EQ(parent_path("a/b/"), "a");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(parent_path(""), std::nullopt);
  EXPECT_EQ(parent_path("./a"), ".");
  EXPECT_EQ(join_path("", ".git"), ".git");
  EXPECT_EQ(join_path("/", ".git"), "/.git");
  EXPECT_EQ(join_path("a", ".git"), "a/.git");
}

}  // namespace
}  // namespace ravlin::tovik::walker

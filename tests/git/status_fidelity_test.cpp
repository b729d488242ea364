// The status read against its peers: its patch text against `git diff HEAD`
// and against libgit2's own printing of a whole-tree diff, its file list
// against libgit2's whole-tree diff, its change records against git's lines.

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "git/fixture.hpp"
#include "git/query.hpp"
#include "git/worktree_scan.hpp"
#include "utils/text.hpp"

namespace ravlin::git::query {
namespace {

namespace fs = std::filesystem;
using shared_types::ChangeType;
using shared_types::GitFileStatus;
using testing::GitRepo;

// `git diff HEAD` with the context settings of this module. git ends a
// "---"/"+++" line whose path holds a space with a tab (for old patch
// programs); libgit2 does not, and the tab is dropped here.
// `dir`, when given, is another working tree that git is run in.
std::string git_diff_head(const GitRepo& repo, const fs::path& dir = {}) {
  std::vector<std::string> args = {"-c",          "core.quotePath=true",    "diff",       "HEAD",
                                   "-U5",         "--inter-hunk-context=1", "--no-color", "--no-ext-diff",
                                   "--no-renames"};
  if (!dir.empty()) args.insert(args.begin(), {"-C", dir.string()});
  const std::string text = repo.git(args);
  std::string out;
  for (const auto& line : testing::lines_of(text)) {
    const bool path_line = line.starts_with("--- ") || line.starts_with("+++ ");
    out += path_line && line.ends_with('\t') ? line.substr(0, line.size() - 1) : line;
    out += '\n';
  }
  return out;
}

int print_line(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& text = *static_cast<std::string*>(payload);
  switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
    case GIT_DIFF_LINE_CONTEXT:
      text.push_back(line->origin);
      break;
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_BINARY:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
      break;
    default:
      text.push_back(' ');
      break;
  }
  text += utils::to_valid_utf8(std::string_view(line->content, line->content_len));
  return 0;
}

struct WholeTreeDiff {
  bool printed = false;  // libgit2 could print the patch and count its lines
  std::string text;
  std::vector<GitFileStatus> files;
  std::size_t additions = 0;
  std::size_t deletions = 0;
};

// libgit2's own diff of the whole working tree (every file examined, every
// content loaded by libgit2) and its patch printing.
WholeTreeDiff whole_tree_diff(const GitRepo& repo, bool typechange) {
  WholeTreeDiff out;
  auto opened = discover(repo.path());
  EXPECT_TRUE(opened);
  if (!opened) return out;
  Tree base;
  auto commit = head_commit(opened->get());
  if (commit) {
    EXPECT_EQ(git_commit_tree(base.out(), commit->get()), 0);
  }
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT |
               GIT_DIFF_SHOW_BINARY | (typechange ? GIT_DIFF_INCLUDE_TYPECHANGE : 0);
  opts.context_lines = 5;
  opts.interhunk_lines = 1;
  Diff diff;
  EXPECT_EQ(git_diff_tree_to_workdir_with_index(diff.out(), opened->get(), base.get(), &opts), 0);
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    const ChangeType type = d->status == GIT_DELTA_ADDED     ? ChangeType::New
                            : d->status == GIT_DELTA_DELETED ? ChangeType::Removed
                                                             : ChangeType::Edited;
    out.files.push_back({path_text(d->new_file.path != nullptr ? d->new_file.path : d->old_file.path), type});
  }
  DiffStats stats;
  out.printed = git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, print_line, &out.text) == 0 &&
                git_diff_get_stats(stats.out(), diff.get()) == 0;
  if (out.printed) {
    out.additions = git_diff_stats_insertions(stats.get());
    out.deletions = git_diff_stats_deletions(stats.get());
  }
  return out;
}

// The status agrees with libgit2's diff of the whole tree: the same files,
// a type change counted as git counts it (libgit2 with type-change
// detection), the same line counts, and the patch text libgit2 prints
// without that detection (the two sections git prints for such a file).
void expect_agrees_with_whole_tree_diff(const GitRepo& repo, const shared_types::GitStatus& st) {
  const WholeTreeDiff whole = whole_tree_diff(repo, /*typechange=*/true);
  ASSERT_TRUE(whole.printed);
  EXPECT_EQ(st.files, whole.files);
  EXPECT_EQ(st.additions, whole.additions);
  EXPECT_EQ(st.deletions, whole.deletions);
  EXPECT_EQ(st.diff, whole_tree_diff(repo, /*typechange=*/false).text);
}

// libgit2 prints a lone "diff --git" line for a file whose content is back at
// HEAD's; git prints nothing, and neither does the status.
std::string without_bare_headers(const std::string& text) {
  std::string out;
  const auto lines = testing::lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool bare = lines[i].starts_with("diff --git ") &&
                      (i + 1 == lines.size() || lines[i + 1].starts_with("diff --git "));
    if (!bare) out += lines[i] + "\n";
  }
  return out;
}

std::string without_mode_lines(const std::string& text) {
  std::string out;
  for (const auto& line : testing::lines_of(text)) {
    if (line.starts_with("new file mode ") || line.starts_with("deleted file mode ") || line.starts_with("old mode ") ||
        line.starts_with("new mode ") || line.starts_with("index ")) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Tracked files changed in every way a configuration repository sees.
void change_tracked_files(const GitRepo& repo) {
  repo.write("flake.nix", "{ pkgs, ... }:\n{\n" + testing::numbered_lines(30) + "}\n");
  repo.write("gone.nix", "gone\n");
  repo.write("noeol.txt", "one\ntwo");
  repo.write("noeol2.txt", "x");
  repo.write("latin1.txt", "caf\xe9\nplain\n");
  repo.write("script.sh", "echo hi\n");
  repo.write("mode-and-content.sh", "a\n");
  repo.write("dir with space/caf\xc3\xa9 \"q\".nix", "quoted\n");
  repo.write("to-link.txt", "was a file\n");
  fs::create_symlink("flake.nix", repo / "link");
  fs::create_symlink("flake.nix", repo / "link-to-file");
  repo.write("staged-then-linked.nix", "file\n");
  repo.commit_all("base");

  std::string flake = "{ pkgs, ... }:\n{\n" + testing::numbered_lines(30) + "}\n";
  flake.replace(flake.find("line 3\n"), 7, "line three\n");
  flake.replace(flake.find("line 27\n"), 8, "line twenty-seven\n");
  repo.write("flake.nix", flake);
  repo.remove("gone.nix");
  repo.write("noeol.txt", "one\nthree");
  repo.write("noeol2.txt", "y\n");
  repo.write("latin1.txt", "CAF\xe9\nplain\n\xff\xfe\n");
  fs::permissions(repo / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
  repo.write("mode-and-content.sh", "b\n", 0755);
  repo.write("dir with space/caf\xc3\xa9 \"q\".nix", "quoted and edited\n");
  repo.remove("to-link.txt");
  fs::create_symlink("noeol.txt", repo / "to-link.txt");
  repo.remove("link");
  fs::create_symlink("latin1.txt", repo / "link");
  repo.write("staged-new.nix", "staged\n");
  repo.git({"add", "staged-new.nix"});
  // A link that became a file in the index, then an executable one.
  repo.remove("link-to-file");
  repo.write("link-to-file", "now a file\n");
  repo.git({"add", "link-to-file"});
  fs::permissions(repo / "link-to-file", fs::perms::owner_exec, fs::perm_options::add);
  // An edit staged, then a link in the file's place.
  repo.write("staged-then-linked.nix", "edited file\n");
  repo.git({"add", "staged-then-linked.nix"});
  repo.remove("staged-then-linked.nix");
  fs::create_symlink("flake.nix", repo / "staged-then-linked.nix");
}

TEST(StatusFidelity, PatchTextIsGitDiffHeadForTrackedChanges) {
  GitRepo repo;
  change_tracked_files(repo);
  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  EXPECT_EQ(st->diff, utils::to_valid_utf8(git_diff_head(repo)));

  // git's numstat counts the same lines.
  std::size_t added = 0;
  std::size_t deleted = 0;
  const std::string numstat = repo.git({"diff", "HEAD", "--numstat", "--no-renames"});
  for (const auto& line : testing::lines_of(numstat)) {
    added += std::stoul(line);
    deleted += std::stoul(line.substr(line.find('\t') + 1));
  }
  EXPECT_EQ(st->additions, added);
  EXPECT_EQ(st->deletions, deleted);

  // The file that became a link is one edited file, listed once.
  std::size_t listed = 0;
  for (const auto& f : st->files) {
    if (f.path == "to-link.txt") {
      ++listed;
      EXPECT_EQ(f.change_type, ChangeType::Edited);
    }
  }
  EXPECT_EQ(listed, 1u);
  // As many files as git lists.
  EXPECT_EQ(st->files.size(), repo.porcelain().size());
}

// The index file is read the same in the versions that keep more flags (3)
// and that keep each path as a part of the one before (4).
TEST(StatusFidelity, PatchTextIsGitDiffHeadInEveryIndexVersion) {
  GitRepo repo;
  change_tracked_files(repo);
  repo.write("intent.nix", "intent\n");
  repo.git({"add", "-N", "intent.nix"});
  for (const char* version : {"3", "4"}) {
    SCOPED_TRACE(std::string("index version ") + version);
    repo.git({"update-index", "--index-version", version});
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    EXPECT_EQ(st->diff, utils::to_valid_utf8(git_diff_head(repo)));
    EXPECT_NE(st->diff.find("b/intent.nix"), std::string::npos);
    EXPECT_EQ(st->files.size(), repo.porcelain().size());
  }
}

// What the index holds against HEAD is looked for only in the folders where
// the index's cache of tree ids does not tell them the same: every way a
// folder's cached id can stop matching HEAD's tree gives what a diff of the
// whole tree gives.
TEST(StatusFidelity, StagedChangesFoundThroughTheCachedTreeIds) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> change;
  };
  const auto second_commit = [](const GitRepo& repo) {
    repo.write("h/seven.nix", "seven, edited\n");
    repo.write("a/b/extra.nix", "extra\n");
    repo.commit_all("second");
  };
  const std::vector<Case> cases = {
      {"nothing staged", [](const GitRepo& repo) { repo.write("top.nix", "top, not staged\n"); }},
      {"an edit staged deep in a folder",
       [](const GitRepo& repo) {
         repo.write("a/b/c/three.nix", "three, staged\n");
         repo.git({"add", "a/b/c/three.nix"});
       }},
      {"a new folder staged",
       [](const GitRepo& repo) {
         repo.write("a/new/x.nix", "x\n");
         repo.git({"add", "a/new/x.nix"});
       }},
      {"a folder of HEAD a file in the index",
       [](const GitRepo& repo) {
         repo.git({"rm", "-r", "-q", "--cached", "e"});
         fs::remove_all(repo / "e");
         repo.write("e", "now a file\n");
         repo.git({"add", "e"});
       }},
      {"a file of HEAD a folder in the index",
       [](const GitRepo& repo) {
         repo.git({"rm", "-q", "--cached", "g"});
         repo.remove("g");
         repo.write("g/inside.nix", "inside\n");
         repo.git({"add", "g"});
       }},
      {"a folder gone from the index",
       [](const GitRepo& repo) {
         repo.git({"rm", "-r", "-q", "--cached", "f"});
       }},
      {"an intent to add where the cached ids were worked out again",
       [](const GitRepo& repo) {
         repo.write("a/b/intent.nix", "intent\n");
         repo.git({"add", "-N", "a/b/intent.nix"});
         repo.git({"write-tree"});
       }},
      {"a submodule's commit staged in a folder",
       [](const GitRepo& repo) {
         repo.git({"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,a/d/sub"});
       }},
      {"the index of a later commit",
       [&](const GitRepo& repo) {
         second_commit(repo);
         repo.git({"reset", "-q", "--soft", "HEAD~1"});
       }},
      {"the index of an earlier commit",
       [&](const GitRepo& repo) {
         second_commit(repo);
         repo.git({"read-tree", "HEAD~1"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    for (const char* path : {"top.nix", "a/one.nix", "a/b/two.nix", "a/b/c/three.nix", "a/d/four.nix", "e/five.nix",
                             "f/six.nix", "g", "h/seven.nix"}) {
      repo.write(path, std::string(path) + "\n");
    }
    repo.commit_all("base");
    c.change(repo);
    const auto read = WorktreeScan::of_index_file(repo.path().string() + "/", repo.path() / ".git" / "index");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->cached_trees().empty());
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    const WholeTreeDiff whole = whole_tree_diff(repo, /*typechange=*/true);
    ASSERT_TRUE(whole.printed);
    EXPECT_EQ(st->files, whole.files);
    EXPECT_EQ(st->additions, whole.additions);
    EXPECT_EQ(st->deletions, whole.deletions);
    EXPECT_EQ(st->diff, without_bare_headers(whole_tree_diff(repo, /*typechange=*/false).text));
  }
}

// Every change record holds exactly git's lines for its file, the end-of-file
// markers included; bytes that are not UTF-8 are shown as replacement
// characters.
TEST(StatusFidelity, ChangeRecordsHoldGitsLines) {
  GitRepo repo;
  change_tracked_files(repo);
  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  auto body_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    for (const auto& line : testing::lines_of(text)) {
      if (!line.starts_with("@@ ")) lines.push_back(line);
    }
    return lines;
  };
  for (const auto& change : st->changes) {
    SCOPED_TRACE(change.filename);
    const std::string git_text = repo.git({"diff", "HEAD", "-U5", "--inter-hunk-context=1", "--no-color",
                                           "--no-ext-diff", "--no-renames", "--", change.filename});
    std::vector<std::string> expected;
    bool in_hunk = false;
    for (const auto& line : testing::lines_of(utils::to_valid_utf8(git_text))) {
      if (line.starts_with("diff --git ")) in_hunk = false;
      if (line.starts_with("@@ ")) in_hunk = true;
      if (in_hunk && !line.starts_with("@@ ")) expected.push_back(line);
    }
    EXPECT_EQ(body_lines(change.diff), expected);
    EXPECT_TRUE(utils::is_valid_utf8(change.diff));
  }
  std::set<std::string> names;
  for (const auto& change : st->changes) names.insert(change.filename);
  EXPECT_TRUE(names.contains("noeol.txt"));
  EXPECT_TRUE(names.contains("latin1.txt"));
  EXPECT_TRUE(names.contains("to-link.txt"));
  EXPECT_FALSE(names.contains("script.sh"));  // its mode alone changed: no lines
}

// Distinct edits of one file never share a change hash: not when the last
// line has no line end, not when a line is not UTF-8.
TEST(StatusFidelity, DistinctEditsNeverShareAChangeHash) {
  struct Edit {
    std::string before;
    std::string after;
  } edits[] = {
      {"x", "y"},
      {"x\n", "y"},
      {"x", "y\n"},
      {"x\n", "y\n"},
      {"caf\xe9\n", "CAF\xe9\n"},
      {"caf\xe9\n", "caf\xe8\n"},
      {"caf\xe1\n", "caf\xe2\n"},
      {"one\n", "one\n\xff\n"},
      {"one\n", "one\n\xfe\n"},
  };
  std::set<std::string> hashes;
  for (const auto& e : edits) {
    GitRepo repo;
    repo.write("f.txt", e.before);
    repo.commit_all("base");
    repo.write("f.txt", e.after);
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    ASSERT_EQ(st->changes.size(), 1u);
    EXPECT_TRUE(hashes.insert(st->changes[0].hash).second) << st->changes[0].diff;
    auto since = changes_since_ref(repo.path(), "HEAD");
    ASSERT_TRUE(since);
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ(file_diff_to_change((*since)[0], 0, false).hash, st->changes[0].hash);
  }
  // The marker keeps the removed last line apart from the added one.
  GitRepo repo;
  repo.write("f.txt", "x");
  repo.commit_all("base");
  repo.write("f.txt", "y");
  auto st = query::status(repo.path());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->changes.size(), 1u);
  EXPECT_EQ(st->changes[0].diff,
            "@@ -1,1 +1,1 @@\n-x\n\\ No newline at end of file\n+y\n\\ No newline at end of file\n");
}

// The index changed but the file is back at HEAD: git lists it (MM) and
// `git diff HEAD` shows nothing; so the status lists it as edited with no
// patch text and no change record, and the diff since HEAD has no record.
TEST(StatusFidelity, IndexChangedButWorkTreeBackAtHead) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.write("b.nix", "b\n");
  repo.commit_all("base");
  repo.write("a.nix", "staged\n");
  repo.git({"add", "a.nix"});
  repo.write("a.nix", "a\n");
  repo.write("b.nix", "b2\n");
  ASSERT_EQ(repo.porcelain(), (std::vector<std::string>{"MM a.nix", " M b.nix"}));

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  EXPECT_EQ(st->files, (std::vector<GitFileStatus>{{"a.nix", ChangeType::Edited}, {"b.nix", ChangeType::Edited}}));
  EXPECT_EQ(st->diff, git_diff_head(repo));
  ASSERT_EQ(st->changes.size(), 1u);
  EXPECT_EQ(st->changes[0].filename, "b.nix");
  auto since = changes_since_ref(repo.path(), "HEAD");
  ASSERT_TRUE(since) << since.error().full_message();
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].key(), "b.nix");
}

// A tree with new, binary, ignored and nested content next to tracked
// changes: the status equals libgit2's diff of the whole tree, which examines
// every file (the status looks closely only at the paths that can differ).
TEST(StatusFidelity, SameAsAWholeTreeDiff) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\nresult\nbuild/\n");
  repo.write("modules/a.nix", "a\n");
  repo.write("modules/deep/b.nix", "b\n");
  repo.write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  repo.write("replaced-by-dir", "file\n");
  repo.write("dir-replaced/x.nix", "x\n");
  repo.write("dir-linked/y.nix", "y\n");
  repo.write("same-size.nix", "aaaa\n");
  repo.write("unstaged-then-linked.nix", "was a file\n");
  repo.commit_all("base");

  repo.write("same-size.nix", "bbbb\n");  // right after the commit, same size
  repo.write("modules/new.nix", "new\n");
  repo.write("modules/deep/deeper/new2.nix", "new2\n");
  repo.write("modules/keep.log", "ignored\n");
  repo.write("build/out.txt", "ignored folder\n");
  repo.write("fresh/one.nix", "one\n");
  repo.write("fresh/two.bin", std::string("\0\1\2\3", 4));
  repo.write("fresh/only.log", "ignored in a new folder\n");
  repo.write("empty.nix", "");
  repo.write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\1", 18));
  fs::remove(repo / "replaced-by-dir");
  repo.write("replaced-by-dir/inner.nix", "inner\n");
  fs::remove_all(repo / "dir-replaced");
  repo.write("dir-replaced", "now a file\n");
  fs::rename(repo / "dir-linked", repo / "elsewhere");
  fs::create_directory_symlink("elsewhere", repo / "dir-linked");
  fs::create_symlink("modules", repo / "result");
  repo.git({"init", "-q", "nested"});
  repo.write("nested/file", "n\n");
  repo.git({"-C", "nested", "add", "file"});
  repo.git({"-C", "nested", "commit", "-q", "-m", "n"});
  repo.write("intent.nix", "intent\n");
  repo.git({"add", "-N", "intent.nix"});
  repo.git({"rm", "-q", "--cached", "modules/deep/b.nix"});
  // Out of the index, and a link in the working tree in its place.
  repo.git({"rm", "-q", "--cached", "unstaged-then-linked.nix"});
  repo.remove("unstaged-then-linked.nix");
  fs::create_symlink("empty.nix", repo / "unstaged-then-linked.nix");

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  ASSERT_NO_FATAL_FAILURE(expect_agrees_with_whole_tree_diff(repo, *st));
  EXPECT_NE(st->diff.find("GIT binary patch"), std::string::npos);
}

// Attributes and line-ending conversion are applied as libgit2 applies them
// in its own diff: a file marked binary diffs as binary, a text file written
// with CRLF line ends diffs as stored.
TEST(StatusFidelity, AttributesAndLineEndingsAsLibgit2AppliesThem) {
  GitRepo repo;
  repo.write(".gitattributes", "*.dat binary\n*.txt text eol=lf\n");
  repo.write("a.txt", "one\ntwo\n");
  repo.write("sub/b.nix", "b\n");
  repo.commit_all("base");
  repo.write("a.txt", "one\r\ntwo\r\nthree\r\n");
  repo.write("new.dat", "plain text, but marked binary\n");
  repo.write("sub/b.nix", "b\r\n");
  repo.git({"config", "core.autocrlf", "true"});

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  const WholeTreeDiff whole = whole_tree_diff(repo, /*typechange=*/false);
  ASSERT_TRUE(whole.printed);
  EXPECT_EQ(st->files, whole.files);
  // libgit2 prints a bare header for sub/b.nix, whose content is HEAD's once
  // its line ends are converted; git prints nothing for it, and so does the
  // status.
  EXPECT_EQ(st->diff, without_bare_headers(whole.text));
  EXPECT_EQ(st->additions, whole.additions);
  EXPECT_EQ(st->deletions, whole.deletions);
  EXPECT_NE(st->diff.find("+three\n"), std::string::npos) << st->diff;
  EXPECT_NE(st->diff.find("GIT binary patch"), std::string::npos) << st->diff;
}

// A file above the size limit is listed but not read: its patch section is a
// one-line notice and it has no change record.
TEST(StatusFidelity, AFileAboveTheSizeLimitIsNotRead) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  // Sparse: larger than the limit without taking the space.
  repo.write("big.txt", "");
  fs::resize_file(repo / "big.txt", kMaxDiffFileBytes + 1);
  repo.write("a.nix", "b\n");

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  EXPECT_EQ(st->files, (std::vector<GitFileStatus>{{"a.nix", ChangeType::Edited}, {"big.txt", ChangeType::Edited}}));
  EXPECT_NE(st->diff.find("diff --git a/big.txt b/big.txt\nnew file mode 100644\nindex 0000000..0000000\n"
                          "Binary files /dev/null and b/big.txt differ\n"),
            std::string::npos)
      << st->diff;
  ASSERT_EQ(st->changes.size(), 1u);
  EXPECT_EQ(st->changes[0].filename, "a.nix");
  EXPECT_EQ(st->additions, 1u);
  EXPECT_EQ(st->deletions, 1u);
}

// Enough changed paths for the working tree to be diffed in parts, with a
// folder that became a file (its old files and the new one one group of
// paths) where the first part ends, a file that became a folder, names that
// sort between a name and its folder, staged and racy changes: the same as
// libgit2's diff of the whole tree. A path that two parts both saw would
// merge twice with its staged change.
TEST(StatusFidelity, ManyPathsDiffedInPartsAgreeWithAWholeTreeDiff) {
  GitRepo repo;
  auto name = [](int folder, int file) { return fmt::format("d{:03}/f{:02}.nix", folder, file); };
  for (int d = 0; d < 70; ++d) {
    for (int f = 0; f < 20; ++f) repo.write(name(d, f), fmt::format("folder {}\nfile {}\n", d, f));
  }
  repo.write("d040/f05", "a file\n");
  repo.commit_all("base");
  repo.write("d001/f01.nix", "same size\n");  // right after the commit
  for (int d = 0; d < 70; ++d) {
    for (int f = 0; f < 20; ++f) {
      if ((d + f) % 7 == 3) {
        repo.remove(name(d, f));
      } else {
        repo.write(name(d, f), fmt::format("folder {}\nfile {}\nedited\n", d, f));
      }
    }
  }
  // Staged, then gone with its folder: git shows nothing for it.
  repo.write("d025/zz.nix", "staged\n");
  repo.git({"add", "d025/zz.nix"});
  fs::remove_all(repo / "d025");
  repo.write("d025", "a file where a folder was\n");
  repo.write("d025-x", "sorts between d025 and d025/\n");
  repo.write("d025.nix", "next to it\n");
  repo.remove("d040/f05");
  repo.write("d040/f05/inner.nix", "a folder where a file was\n");
  repo.write("new/one.nix", "new\n");
  repo.git({"add", "d050"});
  repo.git({"rm", "-q", "--cached", "d060/f00.nix"});

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  ASSERT_GT(st->files.size(), 1300u);
  expect_agrees_with_whole_tree_diff(repo, *st);
}

// With nothing staged the parts of the diff are read one after the other:
// many edits of every kind, and a file that became a folder next to a
// folder whose name sorts between the two ("d" < "d-x/..." < "d/"), whose
// files, cut into parts anywhere, leave the parts out of order.
TEST(StatusFidelity, PartsWithNothingStagedAgreeWithAWholeTreeDiff) {
  {
    SCOPED_TRACE("many edits");
    GitRepo repo;
    auto name = [](int folder, int file) { return fmt::format("d{:03}/f{:02}.nix", folder, file); };
    for (int d = 0; d < 40; ++d) {
      for (int f = 0; f < 20; ++f) repo.write(name(d, f), fmt::format("folder {}\nfile {}\n", d, f));
    }
    repo.write("d030/f05", "a file\n");
    repo.commit_all("base");
    for (int d = 0; d < 40; ++d) {
      for (int f = 0; f < 20; ++f) {
        if ((d + f) % 7 == 3) {
          repo.remove(name(d, f));
        } else if ((d + f) % 5 != 1) {
          repo.write(name(d, f), fmt::format("folder {}\nfile {}\nedited\n", d, f));
        }
      }
    }
    fs::remove_all(repo / "d020");
    repo.write("d020", "a file where a folder was\n");
    repo.remove("d030/f05");
    repo.write("d030/f05/inner.nix", "a folder where a file was\n");
    for (int i = 0; i < 30; ++i) repo.write(fmt::format("new/n{:02}.nix", i), "new\n");
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    ASSERT_GT(st->files.size(), 600u);
    expect_agrees_with_whole_tree_diff(repo, *st);
  }
  {
    SCOPED_TRACE("a file that became a folder");
    GitRepo repo;
    repo.write("d", "a file\n");
    for (int f = 0; f < 400; ++f) repo.write(fmt::format("d-x/f{:03}.nix", f), fmt::format("file {}\n", f));
    repo.commit_all("base");
    repo.remove("d");
    repo.write("d/inner.nix", "a folder where a file was\n");
    for (int f = 0; f < 400; ++f) repo.write(fmt::format("d-x/f{:03}.nix", f), fmt::format("file {}\nedited\n", f));
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    ASSERT_EQ(st->files.size(), 402u);
    expect_agrees_with_whole_tree_diff(repo, *st);
  }
}

// A submodule among enough changed files to be cut into parts, with nothing
// staged: its patch is made from the diff, whose repository must still be
// open (the parts' own are not). Its checkout is gone: a checked-out one has
// libgit2 look it up, and libgit2 1.5 leaks the match data of every regular
// expression that finds nothing in that lookup.
TEST(StatusFidelity, ASubmoduleAmongManyPartsAgreesWithAWholeTreeDiff) {
  GitRepo repo;
  for (int i = 0; i < 300; ++i) repo.write(fmt::format("m{}/f{:03}.nix", i % 5, i), fmt::format("file {}\n", i));
  repo.commit_all("files");
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + repo.head() + ",m2/sub"});
  repo.git({"commit", "-q", "-m", "a submodule"});
  for (int i = 0; i < 300; i += 2) repo.write(fmt::format("m{}/f{:03}.nix", i % 5, i), "edited\n");
  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  ASSERT_EQ(st->files.size(), 151u);  // and the submodule, gone
  expect_agrees_with_whole_tree_diff(repo, *st);
}

// Folders the index does not know are looked at file by file (a large one
// shared among parts), unless they hold a repository of their own or too many
// entries: ignored ones, ignore files inside them, subfolders, an empty
// folder, a link, a nested repository and a folder past the limit all come
// out as a diff of the whole tree gives them, with nothing staged and with a
// staged change.
TEST(StatusFidelity, NewFoldersAgreeWithAWholeTreeDiff) {
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "a change staged" : "nothing staged");
    GitRepo repo;
    repo.write(".gitignore", "ignored-new/\n*.log\n");
    for (int i = 0; i < 40; ++i) repo.write(fmt::format("old/f{:02}.nix", i), fmt::format("old {}\n", i));
    repo.commit_all("base");
    for (int i = 0; i < 300; ++i) repo.write(fmt::format("big/f{:03}.nix", i), fmt::format("new {}\n", i));
    repo.write("big/.gitignore", "*.tmp\n");
    repo.write("big/scratch.tmp", "ignored inside\n");
    repo.write("big/notes.log", "ignored from the top\n");
    repo.write("big/sub/a.nix", "a\n");
    repo.write("big/sub/deeper/b.nix", "b\n");
    repo.write("big/sub/deeper/c.tmp", "ignored two folders down\n");
    fs::create_directories(repo / "big/empty");
    fs::create_symlink("sub", repo / "big/link");
    for (int i = 0; i < 20; ++i) repo.write(fmt::format("ignored-new/f{:02}.nix", i), "ignored\n");
    repo.write("nested/inner.nix", "inside a repository of its own\n");
    repo.git({"init", "-q", (repo / "nested").string()});
    for (int i = 0; i < 1100; ++i) repo.write(fmt::format("huge/f{:04}.nix", i), "many\n");
    for (int i = 0; i < 40; i += 3) repo.write(fmt::format("old/f{:02}.nix", i), "edited\n");
    if (staged) repo.git({"add", "old/f00.nix"});
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    ASSERT_GT(st->files.size(), 1400u);
    expect_agrees_with_whole_tree_diff(repo, *st);
  }
}

// Objects read from packs on several threads at once: a repository whose
// objects are another one's (named in its alternates file) and a linked
// working tree (its objects in the main repository's folder), both packed,
// each with enough changed files for the reads to be shared among threads.
TEST(StatusFidelity, PackedObjectsOfOtherFoldersReadOnSeveralThreads) {
  GitRepo origin;
  auto name = [](int i) { return fmt::format("m{}/f{:03}.nix", i % 4, i); };
  for (int i = 0; i < 200; ++i) origin.write(name(i), fmt::format("file {}\n{}", i, testing::numbered_lines(12)));
  origin.commit_all("base");
  origin.git({"gc", "-q"});
  const fs::path shared_root = origin.path().parent_path() / "shared";
  GitRepo shared(shared_root);
  shared.write(".git/objects/info/alternates", (origin / ".git/objects").string() + "\n");
  shared.git({"update-ref", "refs/heads/main", origin.head()});
  shared.git({"reset", "-q", "--hard"});
  const fs::path linked_root = origin.path().parent_path() / "linked";
  origin.git({"worktree", "add", "-q", "-b", "side", linked_root.string()});

  for (const fs::path& root : {shared_root, linked_root}) {
    SCOPED_TRACE(root.string());
    std::size_t changed = 0;
    for (int i = 0; i < 200; ++i) {
      const fs::path file = root / name(i);
      if (i % 10 == 3) {
        fs::remove(file);
      } else if (i % 4 != 1) {
        std::ofstream(file, std::ios::app) << "edited " << i << "\n";
      } else {
        continue;
      }
      ++changed;
    }
    auto st = query::status(root);
    ASSERT_TRUE(st) << st.error().full_message();
    EXPECT_EQ(st->files.size(), changed);
    EXPECT_EQ(st->diff, git_diff_head(origin, root));
  }
}

// Every folder became a file, after a file in it was staged: each new
// file, its old folder and the folder's files are one group of paths, and
// wherever the paths are cut into parts, no group is cut (a part given the
// old folder sees all of it, and a path that two parts both saw would merge
// twice with its staged change).
TEST(StatusFidelity, FoldersThatBecameFilesStayWholeInOnePart) {
  GitRepo repo;
  auto folder = [](int d) { return fmt::format("d{:03}", d); };
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 20; ++f) repo.write(fmt::format("{}/f{:02}.nix", folder(d), f), fmt::format("{} {}\n", d, f));
  }
  repo.commit_all("base");
  for (int d = 0; d < 60; ++d) repo.write(folder(d) + "/zz.nix", "staged\n");
  repo.git({"add", "-A"});
  for (int d = 0; d < 60; ++d) {
    fs::remove_all(repo / folder(d));
    repo.write(folder(d), "a file where a folder was\n");
    if (d % 3 == 0) repo.write(folder(d) + ".nix", "sorts between the file and its old folder\n");
  }

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  ASSERT_EQ(st->files.size(), 60u * 21 + 20);
  expect_agrees_with_whole_tree_diff(repo, *st);
}

// Many rounds of random edits of every kind, each round's status checked
// against libgit2's diff of the whole tree (fixed seed: the same rounds every
// time).
TEST(StatusFidelity, RandomEditsAgreeWithAWholeTreeDiff) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> names = {"a.nix", "b.txt", "d/c.nix", "d/e/f.nix", "g/h.sh", "x.log", "d/e"};
  auto path_of = [&] { return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))]; };
  auto clear = [&](const std::string& p) {
    std::error_code ec;
    fs::remove_all(repo / p, ec);
  };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int edits = 1 + pick(4);
    for (int e = 0; e < edits; ++e) {
      const std::string p = path_of();
      std::error_code ec;
      switch (pick(8)) {
        case 0:
        case 1: {
          if (fs::is_directory(fs::symlink_status(repo / p))) clear(p);
          if (fs::is_symlink(fs::symlink_status(repo / p))) clear(p);
          fs::create_directories((repo / p).parent_path(), ec);
          if (!ec && !fs::is_directory(repo / p)) repo.write(p, "line " + std::to_string(pick(3)) + "\nsame\n");
          break;
        }
        case 2:
          clear(p);
          break;
        case 3:
          if (fs::is_regular_file(fs::symlink_status(repo / p))) {
            fs::permissions(repo / p, fs::perms::owner_exec,
                            pick(2) == 0 ? fs::perm_options::add : fs::perm_options::remove);
          }
          break;
        case 4:
          clear(p);
          fs::create_directories((repo / p).parent_path(), ec);
          if (!ec) fs::create_symlink(pick(2) == 0 ? "a.nix" : "missing", repo / p, ec);
          break;
        case 5:
          repo.git_output({"add", "-A", "--", p});
          break;
        case 6:
          repo.git_output({"rm", "-q", "-r", "--cached", "--ignore-unmatch", "--", p});
          break;
        default:
          if (pick(3) == 0) repo.git_output({"commit", "-q", "-a", "-m", "round " + std::to_string(round)});
          break;
      }
    }
    auto st = query::status(repo.path());
    ASSERT_TRUE(st) << st.error().full_message();
    ASSERT_EQ(st->files, whole_tree_diff(repo, /*typechange=*/true).files);
    // A file that changed its type counts (and shows) as git counts it: its
    // removal and its addition, which libgit2 gives without type changes.
    // (libgit2 cannot print some states, a link in the index whose file is
    // now a regular one, say; and where a staged file's type changed it gives
    // the addition the index's mode and id where git, and the status, give
    // the file's: mode and index lines are left out.)
    const WholeTreeDiff split = whole_tree_diff(repo, /*typechange=*/false);
    if (!split.printed) continue;
    ASSERT_EQ(st->additions, split.additions);
    ASSERT_EQ(st->deletions, split.deletions);
    ASSERT_EQ(without_mode_lines(st->diff), without_mode_lines(without_bare_headers(split.text)));
  }
}

}  // namespace
}  // namespace ravlin::git::query

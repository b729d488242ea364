// Path scoping and file edits in real git repositories: what resolves where,
// every refusal text, and what is (and is not) left on disk.

#include "evolve/file_ops/file_ops.hpp"

#include <gtest/gtest.h>

#include "evolve/file_ops/scope_refusal.hpp"
#include "evolve/gitignore/checker.hpp"
#include "git/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::evolve::file_ops {
namespace {

namespace fs = std::filesystem;
using shared_types::FileEdit;

using testing::scope_refusal;

// The names of the entries of a folder, so a test sees any stray file.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make them comparable with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a new repository and a second folder outside it, which serves as the target of
// links that try to leave.
class FileOps : public ::testing::Test {
 protected:
  // The starting files are chosen for the tests: a.nix contains "= 1;" twice so that a search can
  // be ambiguous, and modules/x.nix has the unusual mode 0640 so that a lost mode would show.
  FileOps() {
    repo_.write("flake.nix", "{ outputs = _: { }; }\n");
    repo_.write("a.nix", "{ a = 1; b = 1; }\n");
    repo_.write("modules/x.nix", "{ x = 1; }\n", 0640);
  }
  const fs::path& root() const { return repo_.path(); }
  // Resolved paths come back with links followed, while root() may itself lie below a link, as
  // temporary folders do on macOS. Expected paths are therefore built from this form.
  fs::path base() const { return fs::canonical(root()); }
  // The star presumes that create() succeeded; an empty optional is left for the test to assert
  // on. It is called once .gitignore and the tracked files are in place.
  std::optional<gitignore::GitignoreChecker> checker() const { return *gitignore::GitignoreChecker::create(root()); }
  // An empty search asks for a whole-file write, and a nonempty one for replacing its single
  // occurrence. Without a checker the ignore rules do not apply.
  Result<void> edit(std::string path, std::string search, std::string replace,
                    const gitignore::GitignoreChecker* checker = nullptr) {
    return apply_file_edits(root(), FileEdit{std::move(path), std::move(search), std::move(replace)}, checker);
  }

  git::testing::GitRepo repo_;
  ravlin::testing::TempDir outside_{"file-ops-outside"};
};

TEST_F(FileOps, ResolvesInsideTheRepository) {
  // Dots are allowed as long as the result stays inside; only the resolved location decides.
  EXPECT_EQ(*resolve_existing_path_in_dir(root(), "modules/../flake.nix"), base() / "flake.nix");
  EXPECT_EQ(*resolve_existing_path_in_dir(root(), "."), base());
  EXPECT_EQ(*resolve_path_in_dir_allow_create(root(), "."), base());
  // Only modules exists here. The missing rest of the path is kept as given, and resolving it
  // creates nothing.
  EXPECT_EQ(*resolve_path_in_dir_allow_create(root(), "modules/new/dir/x.nix"), base() / "modules/new/dir/x.nix");
  EXPECT_TRUE(ensure_path_under_base(root(), root() / "modules/x.nix"));

  struct Refusal {
    const char* input;
    const char* message;
  };
  // Both resolvers and the edit itself must give the same text, so a caller sees one message
  // whichever of them refuses first.
  const Refusal refusals[] = {
      {"../x.nix", "Path escapes the config directory"},
      {"/etc/hosts", "Absolute paths are not allowed"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(resolve_existing_path_in_dir(root(), r.input).error().message(), r.message);
    EXPECT_EQ(resolve_path_in_dir_allow_create(root(), r.input).error().message(), r.message);
    EXPECT_EQ(edit(r.input, "", "x").error().message(), r.message);
  }
  auto missing = resolve_existing_path_in_dir(root(), "modules/none.nix");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to resolve path modules/none.nix: No such file or directory (os error 2)");
  auto file_base = canonicalize_base_dir(root() / "flake.nix");
  ASSERT_FALSE(file_base);
  // The folder could be resolved before it was found to be a file, so the message shows the
  // resolved path. The missing folder below cannot be resolved and is named as it was passed in.
  EXPECT_EQ(file_base.error().message(), "git repository is not a directory: " + (base() / "flake.nix").string());
  auto no_base = canonicalize_base_dir(root() / "none");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message(), "Failed to resolve git repository " + (root() / "none").string() +
                                           ": No such file or directory (os error 2)");
}

TEST_F(FileOps, LinksLeavingTheRepositoryAreRefused) {
  outside_.write("secret.nix", "{ }\n");
  // One link leads to a file and the other to a folder, because an existing target and a file yet
  // to be created are resolved differently.
  fs::create_symlink(outside_.path() / "secret.nix", root() / "modules/out.nix");
  fs::create_symlink(outside_.path(), root() / "modules/outdir");
  const fs::path target = fs::canonical(outside_.path() / "secret.nix");

  // The refusal names the operation, the path as given, the place it really leads to and the
  // resolved base, so a caller can see why a path that looks local was refused.
  EXPECT_EQ(resolve_existing_path_in_dir(root(), "modules/out.nix").error().message(),
            scope_refusal("read/edit existing file", "modules/out.nix", target, base()));
  // new.nix does not exist, so the target reported is its nearest existing ancestor, the outside
  // folder itself.
  EXPECT_EQ(resolve_path_in_dir_allow_create(root(), "modules/outdir/new.nix").error().message(),
            scope_refusal("create or edit file", "modules/outdir/new.nix", fs::canonical(outside_.path()), base()));
  EXPECT_EQ(ensure_path_under_base(root(), root() / "modules/out.nix").error().message(),
            scope_refusal("list files", (root() / "modules/out.nix").string(), target, base()));

  auto through = edit("modules/out.nix", "{ }", "{ a = 1; }");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), scope_refusal("read/edit existing file", "modules/out.nix", target, base()));
  auto whole = edit("modules/outdir/new.nix", "", "{ }");
  ASSERT_FALSE(whole);
  // The listing proves that the refused whole-file write added nothing outside, and the read after
  // it that the refused replacement changed nothing there.
  EXPECT_EQ(entries_of(outside_.path()), std::vector<std::string>{"secret.nix"});
  EXPECT_EQ(ravlin::testing::read_file(outside_.path() / "secret.nix"), "{ }\n");

  // A link whose target is missing: nothing is created where it points.
  fs::create_symlink(outside_.path() / "planted.nix", root() / "modules/dangling.nix");
  // Such a link looks like a missing file to an existence check that follows links, and a plain
  // write would then create the file it points to. The refusal has to come from resolving the
  // link.
  auto dangling = edit("modules/dangling.nix", "", "{ }");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().message().starts_with("Failed to resolve ancestor for modules/dangling.nix: "))
      << dangling.error().message();
  EXPECT_FALSE(fs::exists(outside_.path() / "planted.nix"));
}

TEST_F(FileOps, ABaseReachedThroughALinkIsResolved) {
  fs::create_symlink(root(), outside_.path() / "link");
  // This path leads to the same repository from outside. The base is resolved before paths are
  // compared with it; without that, files in the repository would seem to lie elsewhere.
  const fs::path via_link = outside_.path() / "link";
  ASSERT_TRUE(edit("modules/x.nix", "x = 1", "x = 2"));
  EXPECT_TRUE(apply_file_edits(via_link, FileEdit{"modules/x.nix", "x = 2", "x = 3"}, nullptr));
  EXPECT_EQ(repo_.read("modules/x.nix"), "{ x = 3; }\n");
  outside_.write("other.nix", "{ }\n");
  fs::create_symlink(outside_.path() / "other.nix", root() / "escape.nix");
  // The message names the resolved base and not the link the caller came through.
  EXPECT_EQ(
      resolve_existing_path_in_dir(via_link, "escape.nix").error().message(),
      scope_refusal("read/edit existing file", "escape.nix", fs::canonical(outside_.path() / "other.nix"), base()));
}

TEST_F(FileOps, SearchAndReplace) {
  ASSERT_TRUE(edit("modules/x.nix", "x = 1;", "x = 2; y = \"é\";"));
  EXPECT_EQ(repo_.read("modules/x.nix"), "{ x = 2; y = \"é\"; }\n");
  EXPECT_EQ(fs::status(root() / "modules/x.nix").permissions() & fs::perms::mask, fs::perms(0640));
  // An empty replacement deletes the occurrence.
  ASSERT_TRUE(edit("modules/x.nix", " y = \"é\";", ""));
  EXPECT_EQ(repo_.read("modules/x.nix"), "{ x = 2; }\n");
  // A temporary file left by a write would show up as a second entry.
  EXPECT_EQ(entries_of(root() / "modules"), std::vector<std::string>{"x.nix"});

  struct Case {
    const char* path;
    std::string search;
    const char* replace;
    std::string top;
    std::string cause;
  };
  // Quotes, a backslash, line ends and control characters test the escaping in the message. The
  // text has 7 characters, then 3 control characters, then 80 letters. The message keeps 50 of
  // them, counted before escaping: 7 + 3 leaves room for 40 of the z's.
  const std::string long_search = "\"q\"\\\t\r\n" + std::string(3, '\x01') + std::string(80, 'z');
  // The cases are an ambiguous search, one that is not found, a replacement that would break the
  // syntax, and a missing file. The last fails while its path is resolved, so it has no separate
  // cause.
  const Case cases[] = {
      {"a.nix", "= 1;", "= 2;", "Failed to edit a.nix for edit existing file",
       "Search string found 2 times in a.nix (must be unique)"},
      {"a.nix", long_search, "", "Failed to edit a.nix for edit existing file",
       "Search string not found in a.nix: \"\\\"q\\\"\\\\\\t\\r\\n\\u{1}\\u{1}\\u{1}" + std::string(40, 'z') + "\""},
      {"a.nix", "a = 1;", "a = {;", "Failed to edit a.nix for edit existing file",
       "Syntax error in a.nix: 1 unmatched opening brace(s)"},
      {"none.nix", "a", "b", "Failed to resolve path none.nix: No such file or directory (os error 2)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto result = edit(c.path, c.search, c.replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.top);
    // The log reads the whole chain: the top message, then the cause (a
    // sentence that quotes the parser's own words stands for them).
    if (!c.cause.empty()) {
      EXPECT_EQ(result.error().full_message(), c.top + ": " + c.cause);
    }
  }
  // Three of the cases aimed at this file, and it still has its first text: the edits are checked
  // before anything is written.
  EXPECT_EQ(repo_.read("a.nix"), "{ a = 1; b = 1; }\n");
  // Occurrences do not overlap: "aa" occurs once in "aaa".
  repo_.write("n.txt", "aaa");
  ASSERT_TRUE(edit("n.txt", "aa", "b"));
  // The search matches at position 0 and goes on at 2, where a single "a" is left, so the match
  // counts as unique. Counting overlaps would find two and refuse the edit.
  EXPECT_EQ(repo_.read("n.txt"), "ba");
}

TEST_F(FileOps, WholeFileWrites) {
  // New folders and the file.
  ASSERT_TRUE(edit("modules/new/dir/x.nix", "", "{ }\n"));
  EXPECT_EQ(repo_.read("modules/new/dir/x.nix"), "{ }\n");
  // An existing file is replaced, keeping its mode.
  ASSERT_TRUE(edit("modules/x.nix", "", ""));
  // Empty content empties the file; it does not delete it.
  EXPECT_EQ(repo_.read("modules/x.nix"), "");
  EXPECT_EQ(fs::status(root() / "modules/x.nix").permissions() & fs::perms::mask, fs::perms(0640));
  // A link to another file of the repository is followed; the link stays.
  fs::create_symlink("x.nix", root() / "modules/alias.nix");
  ASSERT_TRUE(edit("modules/alias.nix", "", "{ y = 1; }\n"));
  // Replacing the path itself would have turned the link into a regular file and left x.nix
  // unchanged.
  EXPECT_TRUE(fs::is_symlink(root() / "modules/alias.nix"));
  EXPECT_EQ(repo_.read("modules/x.nix"), "{ y = 1; }\n");

  struct Case {
    const char* path;
    const char* content;
    std::string message;
  };
  // The first three fail on what is on disk: a folder where the file should go, or a file where a
  // folder should be. The last fails on its text, where the closing brace arrives while the
  // bracket is still open, although its folders do not exist yet.
  const Case cases[] = {
      {"modules", "x", "Path is a directory, not a file: " + (base() / "modules").string()},
      {".", "x", "Path is a directory, not a file: " + base().string()},
      {"a.nix/inner.nix", "{ }", "Parent path is not a directory: " + (base() / "a.nix").string()},
      {"brand/new/broken.nix", "{ a = [ 1 ; }", "Syntax error in brand/new/broken.nix: unmatched closing brace '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = edit(c.path, "", c.content);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // A refused text leaves no folder behind.
  EXPECT_FALSE(fs::exists(root() / "brand"));
  // Using a.nix as a folder must not have replaced it.
  EXPECT_EQ(repo_.read("a.nix"), "{ a = 1; b = 1; }\n");
}

TEST_F(FileOps, IgnoredPathsAndTheGitFolder) {
  repo_.write(".gitignore", "secret*\nbuild/\n");
  repo_.write("secret-tracked.nix", "{ a = 1; }\n");
  // The force flag is needed because git refuses to add a path that matches an ignore pattern.
  // Being in the index is enough to count as tracked, so no commit is made.
  repo_.git({"add", "-f", "secret-tracked.nix", ".gitignore"});
  repo_.write("secret.nix", "{ a = 1; }\n");
  repo_.write("notes/plain.nix", "{ }\n");
  // Both link targets are relative to notes/, hence the leading dots. Neither link's own path
  // matches a pattern or names .git, so only following them reveals where they lead.
  fs::create_symlink("../secret.nix", root() / "notes/alias.nix");
  fs::create_symlink("../.git", root() / "notes/gitdir");
  auto c = checker();
  ASSERT_TRUE(c);

  // A tracked file that matches a pattern is edited.
  ASSERT_TRUE(edit("secret-tracked.nix", "a = 1", "a = 2", &*c));
  struct Case {
    const char* path;
    const char* search;
    const char* message;
  };
  // The odd spellings matter because some file systems ignore case and Windows can offer GIT~1 as
  // a short name for .git. For the alias the prefix depends on the kind of edit: a search reports
  // "edit existing file", a whole-file write "apply file edit".
  const Case cases[] = {
      {"secret.nix", "a = 1",
       "apply file edit: 'secret.nix' is ignored by .gitignore in git repository; refusing to edit"},
      {"secret.nix", "", "apply file edit: 'secret.nix' is ignored by .gitignore in git repository; refusing to edit"},
      {"build/out.nix", "",
       "apply file edit: 'build/out.nix' is ignored by .gitignore in git repository; refusing to edit"},
      // The repository's own folder is named as such, not as an ignored file.
      {".git/config", "",
       "apply file edit: '.git/config' is inside the repository's own .git folder, which is off limits"},
      {".git/config", "[core]",
       "apply file edit: '.git/config' is inside the repository's own .git folder, which is off limits"},
      {".GIT/config", "",
       "apply file edit: '.GIT/config' is inside the repository's own .git folder, which is off limits"},
      {"GIT~1/config", "[core]",
       "apply file edit: 'GIT~1/config' is inside the repository's own .git folder, which is off limits"},
      // Links do not lead around the rules.
      {"notes/alias.nix", "a = 1",
       "edit existing file: 'notes/alias.nix' is ignored by .gitignore in git repository; refusing to edit"},
      {"notes/alias.nix", "",
       "apply file edit: 'notes/alias.nix' is ignored by .gitignore in git repository; refusing to edit"},
      {"notes/gitdir/config", "",
       "apply file edit: 'notes/gitdir/config' is inside the repository's own .git folder, which is off limits"},
  };
  // Read before the loop, so the comparison after it covers the attempts by direct name, other
  // spelling and link together.
  const std::string config = repo_.read(".git/config");
  for (const Case& cse : cases) {
    SCOPED_TRACE(std::string(cse.path) + " / " + cse.search);
    auto result = edit(cse.path, cse.search, "x", &*c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), cse.message);
  }
  EXPECT_EQ(repo_.read("secret.nix"), "{ a = 1; }\n");
  EXPECT_EQ(repo_.read(".git/config"), config);
  // The refusal comes before the parent folders are made, so the ignored folder does not appear.
  EXPECT_FALSE(fs::exists(root() / "build"));
  // Without a checker nothing counts as ignored, but ".git" stays closed.
  ASSERT_TRUE(edit("secret.nix", "a = 1", "a = 3"));
  // Passing no checker lifts the ignore rules only; the .git rule does not depend on it.
  auto git_config = edit(".git/config", "", "x");
  ASSERT_FALSE(git_config);
  EXPECT_EQ(git_config.error().message(),
            "apply file edit: '.git/config' is inside the repository's own .git folder, which is off limits");
}

}  // namespace
}  // namespace ravlin::evolve::file_ops

/*
 * Runs the git write operations (commits, tags, restores, evolution backups, saving and putting
 * back the index, repository creation) on real repositories built in temporary folders, and checks
 * most results through the git command line instead of through the functions under test. A typical
 * test commits a base state, brings files into chosen states (edited, staged, untracked, ignored,
 * linked), makes one call and then compares file bytes, index, refs and status. Failures are
 * compared by exact message, so rewording an error breaks tests here. The backup tests follow the
 * whole cycle: take a snapshot on a branch, let the working tree change, then restore from it
 * while HEAD stays where it was.
 */
#include "git/exec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "git/fixture.hpp"
#include "git/init.hpp"
#include "git/query.hpp"
#include "logging/capture.hpp"
#include "utils/files.hpp"

namespace ravlin::git::exec {
namespace {

using testing::GitRepo;
using testing::lines_of;

// Strips trailing newlines and spaces so that one-line git output can be compared with a bare hash
// or ref name. Leading blanks stay, and a string of nothing but blanks ends up empty, since the
// emptiness test comes before `back()`.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// `--no-dangling` silences reports about unreachable objects, which staging and replaced snapshots
// leave behind as a matter of course; `--strict` makes malformed trees and commits count as
// errors. A failure is recorded with git's own output and the test goes on.
void expect_fsck_clean(const GitRepo& repo) {
  auto out = repo.git_output({"fsck", "--strict", "--no-dangling"});
  EXPECT_TRUE(out.status.success()) << out.stdout_text << out.stderr_text;
}

TEST(CommitAll, NothingToCommitCases) {
  // A repository without commits or files: there is no HEAD tree to compare with, yet the answer
  // must be the plain "nothing to commit" and not a failure to resolve HEAD. The chain length of 1
  // pins that no outer context is wrapped around it.
  GitRepo empty;
  auto none = commit_all(empty.path(), "msg");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing to commit");
  EXPECT_EQ(none.error().chain().size(), 1u);
  EXPECT_NE(none.error().payload<NothingToCommit>(), nullptr);  // callers that accept it test the kind

  // The other way to have nothing to commit: HEAD exists and the working tree equals it.
  GitRepo clean;
  clean.write("a", "a\n");
  clean.commit_all("base");
  auto again = commit_all(clean.path(), "msg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "nothing to commit");
  EXPECT_NE(again.error().payload<NothingToCommit>(), nullptr);
}

// Covers the commit without a parent and then one on top of it that mixes an edit, a new file in a
// new folder and a file rewritten with the same content.
TEST(CommitAll, RootCommitThenEverythingStagedWithOurIdentity) {
  GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.write(".gitignore", "result\n");
  repo.write("result", "ignored\n");
  auto root = commit_all(repo.path(), "initial");
  ASSERT_TRUE(root) << root.error().full_message();
  // The returned hashes must be those git itself sees, so HEAD has to point at the new commit by
  // the time the call returns.
  EXPECT_EQ(root->hash, repo.head());
  EXPECT_EQ(root->tree_hash, trimmed(repo.git({"rev-parse", "HEAD^{tree}"})));
  // HEAD must still name the branch after the root commit; a detached HEAD would make
  // `symbolic-ref` fail.
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");

  repo.write("flake.nix", "{ a = 1; }\n");
  repo.write("hosts/new.nix", "{ }\n");
  // Removed and written again with identical bytes: the file is new on disk but its content is
  // not, so it has to stay tracked and the commit must not record a deletion.
  repo.remove(".gitignore");
  repo.write(".gitignore", "result\n");
  auto second = commit_all(repo.path(), "feat: add host\n\nbody");
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_TRUE(repo.porcelain().empty());
  // `%P` lists the parents, so the single hash at the end shows that the second commit has the
  // root commit as its one parent. Author and committer must carry the same identity.
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%an <%ae> %cn <%ce> %P"})),
            "ravlin <ravlin@ravlin.invalid> ravlin <ravlin@ravlin.invalid> " + root->hash);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "feat: add host\n\nbody\n");
  // `result` is missing from this list because the ignore rule also holds when everything is
  // staged.
  EXPECT_EQ(lines_of(repo.git({"ls-files"})), (std::vector<std::string>{".gitignore", "flake.nix", "hosts/new.nix"}));
  expect_fsck_clean(repo);
}

// `commit_file` must build its commit from HEAD plus the one path, not from the index, which here
// also holds a staged change to another file.
TEST(CommitFile, CommitsOnlyTheNamedFile) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.write("b.nix", "b\n");
  repo.write("gone.nix", "g\n");
  repo.commit_all("base");
  repo.write("a.nix", "a2\n");
  repo.write("b.nix", "b2\n");
  // Staged on purpose: a commit made from the index as it stands would carry `b.nix` along with
  // `a.nix`.
  repo.git({"add", "b.nix"});

  auto info = commit_file(repo.path(), "a.nix", "only a");
  ASSERT_TRUE(info) << info.error().full_message();
  EXPECT_EQ(lines_of(repo.git({"show", "--name-only", "--format=", "HEAD"})), std::vector<std::string>{"a.nix"});
  // b.nix stays changed but is no longer staged.
  EXPECT_EQ(repo.porcelain(), std::vector<std::string>{" M b.nix"});

  // A tracked file that is gone from disk is committed as a deletion. The path is written through
  // `sub`, a folder that does not exist, so `./sub/../gone.nix` has to be reduced to `gone.nix` as
  // text, without asking the file system.
  repo.remove("gone.nix");
  auto removal = commit_file(repo.path(), "./sub/../gone.nix", "drop gone");
  ASSERT_TRUE(removal) << removal.error().full_message();
  EXPECT_EQ(lines_of(repo.git({"show", "--name-status", "--format=", "HEAD"})),
            std::vector<std::string>{"D\tgone.nix"});

  // `b.nix` still differs from HEAD at this point, so "nothing to commit" is judged for the named
  // path alone.
  auto nothing = commit_file(repo.path(), "a.nix", "again");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "nothing to commit");
  EXPECT_NE(nothing.error().payload<NothingToCommit>(), nullptr);
  expect_fsck_clean(repo);
}

// Paths that leave the work tree, or that reach into the repository's own `.git` folder, must be
// refused by both restoring and committing before anything is touched.
TEST(PathsFromOutside, StayInsideTheWorkTree) {
  ravlin::testing::TempDir outside;
  outside.write("victim.txt", "keep me\n");
  outside.write("dir/victim.txt", "keep me too\n");
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  // A link inside the repository to a folder outside it: `link/victim.txt` looks like an inner
  // path and contains no `..`, so checking the text alone would let it pass.
  std::filesystem::create_directory_symlink(outside.path() / "dir", repo / "link");
  // A relative path that climbs out with `..` and ends at a file that really exists, so a wrong
  // restore would have something to delete.
  const std::string escape = std::filesystem::relative(outside.path() / "victim.txt", repo.path()).string();

  // The later entries are other spellings of `.git`. File systems that ignore case, offer 8.3
  // short names or drop trailing dots take them for the same folder, so they are refused on each
  // platform alike. In `a/../.Git/hooks/pre-commit` the spelling shows only as the first component
  // once `a/..` is folded away.
  for (const std::string& bad :
       {escape, std::string("../x"), (outside.path() / "victim.txt").string(), std::string("link/victim.txt"),
        std::string(".git/config"), std::string(""), std::string(".GIT/config"), std::string("GIT~1/config"),
        std::string(".git./config"), std::string("a/../.Git/hooks/pre-commit")}) {
    // The message quotes the path exactly as it was passed in, not its reduced form, and is the
    // same for both calls.
    auto r = restore_file(repo.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "path `" + bad + "` is outside the repository work tree");
    auto c = commit_file(repo.path(), bad, "x");
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message(), "path `" + bad + "` is outside the repository work tree");
  }
  EXPECT_EQ(outside.read("victim.txt"), "keep me\n");
  EXPECT_EQ(outside.read("dir/victim.txt"), "keep me too\n");
  EXPECT_TRUE(std::filesystem::exists(repo / ".git/config"));
}

// As git add does, a file HEAD does not track is not committed when it is
// ignored or lies in a nested repository; a tracked file matching an ignore
// rule still is.
TEST(CommitFile, IgnoredAndNestedFilesAreRefused) {
  GitRepo repo;
  repo.write(".gitignore", "*.secret\n");
  repo.write("kept.secret", "tracked before the rule\n");
  // `-f` is needed because plain `git add` refuses a path that matches an ignore rule.
  repo.git({"add", "-f", "kept.secret"});
  repo.commit_all("base");
  repo.write("new.secret", "token\n");
  // A `.git` folder holding just a HEAD file is enough for `inner` to count as a nested repository
  // here; no `git init` is run in it.
  repo.write("inner/.git/HEAD", "ref: refs/heads/main\n");
  repo.write("inner/file.nix", "inner\n");

  auto ignored = commit_file(repo.path(), "new.secret", "x");
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().message(), "cannot commit `new.secret`: it is ignored");
  auto nested = commit_file(repo.path(), "inner/file.nix", "x");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "cannot commit `inner/file.nix`: it lies inside the nested repository `inner`");
  // HEAD still lists only the base files, so neither refused call left a commit behind.
  EXPECT_EQ(trimmed(repo.git({"ls-tree", "-r", "--name-only", "HEAD"})), ".gitignore\nkept.secret");

  repo.write("kept.secret", "changed\n");
  ASSERT_TRUE(commit_file(repo.path(), "kept.secret", "tracked"));
  EXPECT_EQ(repo.git({"show", "HEAD:kept.secret"}), "changed\n");
}

// A tag points straight at the commit, and a name that is taken makes the call fail instead of
// moving the tag.
TEST(TagCommit, LightweightAndNeverOverwritten) {
  GitRepo repo;
  repo.write("a", "a\n");
  const std::string head = repo.commit_all("base");
  const std::string name = "ravlin-commit-" + head.substr(0, 8);
  ASSERT_TRUE(tag_commit(repo.path(), name, head, false));
  EXPECT_EQ(trimmed(repo.git({"cat-file", "-t", name})), "commit");  // lightweight
  EXPECT_EQ(trimmed(repo.git({"rev-parse", name})), head);

  // HEAD moves to another commit before the name is used again. With the same target an overwrite
  // would go unnoticed, as the tag would hold the same hash either way.
  repo.write("a", "b\n");
  repo.commit_all("next");
  auto dup = tag_commit(repo.path(), name, "HEAD", false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "failed to create tag `" + name + "`");
  EXPECT_EQ(trimmed(repo.git({"rev-parse", name})), head);

  // A target that does not resolve has its own message, distinct from the one for a tag that could
  // not be created.
  auto bad = tag_commit(repo.path(), "t", "no-such-rev", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to resolve tag target `no-such-rev`");
}

// One call per file state. A tracked file gets its HEAD content back and loses its staged change,
// while a file unknown to HEAD is deleted, whether it was staged or not. The empty status at the
// end proves the index side: an entry left behind for `staged-new.nix` would show as added and
// then deleted.
TEST(RestoreFile, NewFileDeletedTrackedFileRestoredAndUnstaged) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  repo.write("a.nix", "changed\n");
  repo.git({"add", "a.nix"});
  repo.write("new.nix", "n\n");
  repo.write("staged-new.nix", "s\n");
  repo.git({"add", "staged-new.nix"});

  ASSERT_TRUE(restore_file(repo.path(), "a.nix"));
  EXPECT_EQ(repo.read("a.nix"), "a\n");
  ASSERT_TRUE(restore_file(repo.path(), "new.nix"));
  EXPECT_FALSE(repo.exists("new.nix"));
  ASSERT_TRUE(restore_file(repo.path(), "staged-new.nix"));
  EXPECT_FALSE(repo.exists("staged-new.nix"));
  EXPECT_TRUE(repo.porcelain().empty());
}

// Folders that become empty go with their files, which needs the deepest first: `a/b` has to be
// gone before `a` is empty. `x/y/z` is removed, but `x/y` and `x` stay because the ignored
// `keep.log` still lies in `x/y`.
TEST(RemoveUntracked, DeepestDirectoriesFirstIgnoredFilesStay) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write("tracked.nix", "t\n");
  repo.commit_all("base");
  repo.write("a/b/c.txt", "c\n");
  repo.write("x/y/z/deep.txt", "d\n");
  repo.write("x/y/keep.log", "ignored\n");
  repo.write("top.txt", "t\n");

  auto opened = discover(repo.path());
  ASSERT_TRUE(opened);
  // Takes the already open repository from `discover`, unlike the other operations here, which
  // take a path and find the repository themselves.
  ASSERT_TRUE(remove_untracked(opened->get()));
  EXPECT_FALSE(repo.exists("a"));
  EXPECT_FALSE(repo.exists("top.txt"));
  EXPECT_FALSE(repo.exists("x/y/z"));
  EXPECT_TRUE(repo.exists("x/y/keep.log"));
  EXPECT_TRUE(repo.exists("tracked.nix"));
  EXPECT_TRUE(repo.porcelain().empty());
}

// An untracked nested repository is its own, never emptied: the restore
// leaves it as it is and goes on with the paths after it.
TEST(RemoveUntracked, ANestedRepositoryIsLeftAloneAndTheRestoreGoesOn) {
  GitRepo repo;
  repo.write("a", "a\n");
  repo.commit_all("base");
  repo.git({"init", "-q", "nested"});
  repo.write("nested/file", "x\n");
  // The two names sort on either side of `nested`, so the removal has work to do both before and
  // after it meets the nested repository.
  repo.write("before/new.txt", "b\n");
  repo.write("zz/new.txt", "z\n");

  ASSERT_TRUE(restore_all(repo.path()));
  EXPECT_TRUE(repo.exists("nested/file"));
  EXPECT_TRUE(repo.exists("nested/.git"));
  EXPECT_FALSE(repo.exists("before"));
  EXPECT_FALSE(repo.exists("zz"));
  // Git reports an untracked nested repository as one folder entry with a trailing slash and does
  // not list the files in it.
  EXPECT_EQ(repo.porcelain(), std::vector<std::string>{"?? nested/"});
}

// An edit, a deletion and a staged new file are all undone in one call; the folder `new` goes too,
// since its only file was the staged one.
TEST(RestoreAll, BackToHeadKeepingIgnoredFiles) {
  GitRepo repo;
  repo.write(".gitignore", "result\n");
  repo.write("flake.nix", "{ }\n");
  repo.write("gone.nix", "g\n");
  repo.commit_all("base");
  repo.write("flake.nix", "{ broken\n");
  repo.remove("gone.nix");
  repo.write("new/file.nix", "n\n");
  repo.git({"add", "new/file.nix"});
  repo.write("result", "build output\n");

  ASSERT_TRUE(restore_all(repo.path()));
  EXPECT_EQ(repo.read("flake.nix"), "{ }\n");
  EXPECT_EQ(repo.read("gone.nix"), "g\n");
  EXPECT_FALSE(repo.exists("new"));
  EXPECT_EQ(repo.read("result"), "build output\n");
  EXPECT_TRUE(repo.porcelain().empty());

  // Without a commit there is nothing to go back to, so this is an error.
  // `create_evolution_backup` treats the same state as a success that holds no backup.
  GitRepo fresh;
  auto r = restore_all(fresh.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git2 resolve HEAD for restore");
}

// A backup is a commit on a branch of its own. Its parent is the current HEAD and its tree holds
// the uncommitted work, while HEAD, `main` and the working files stay as they are.
TEST(Backup, SnapshotOnItsBranchWithoutMovingHead) {
  GitRepo repo;
  EXPECT_EQ(create_evolution_backup(repo.path(), 12, 40).value(), std::nullopt);  // no commit yet
  EXPECT_TRUE(repo.git({"branch", "--list"}).empty());

  repo.write(".gitignore", "result\n");
  repo.write("flake.nix", "{ }\n");
  const std::string head = repo.commit_all("base");
  repo.write("flake.nix", "{ edited = true; }\n");
  repo.write("hosts/new.nix", "{ }\n");
  repo.write("result", "ignored\n");

  auto branch = create_evolution_backup(repo.path(), 12, 40);
  ASSERT_TRUE(branch) << branch.error().full_message();
  ASSERT_TRUE(*branch);
  // The name is built from the two ids, evolution first: 12 and 40 give `evolution12-changeset40`.
  ASSERT_EQ((*branch)->branch, "ravlin-evolve/evolution12-changeset40");
  const std::string ref = "refs/heads/" + (*branch)->branch;

  EXPECT_EQ(repo.head(), head);
  EXPECT_EQ(trimmed(repo.git({"symbolic-ref", "HEAD"})), "refs/heads/main");
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "main"})), head);
  EXPECT_EQ(trimmed(repo.git({"rev-parse", ref + "^1"})), head);
  EXPECT_EQ(trimmed(repo.git({"log", "-1", "--format=%s|%an", ref})),
            "ravlin backup: ravlin-evolve/evolution12-changeset40|ravlin");
  EXPECT_EQ(repo.read("flake.nix"), "{ edited = true; }\n");
  EXPECT_EQ(repo.git({"show", ref + ":flake.nix"}), "{ edited = true; }\n");
  EXPECT_EQ(repo.git({"show", ref + ":hosts/new.nix"}), "{ }\n");
  // `cat-file -e` exits with failure when the object does not exist, which shows that the ignored
  // file was left out of the snapshot.
  EXPECT_FALSE(repo.git_output({"cat-file", "-e", ref + ":result"}).status.success());
  // The anchor of a backup branch is the commit the snapshot was taken on, not the snapshot commit
  // itself.
  EXPECT_EQ(query::backup_anchor_commit(repo.path(), (*branch)->branch), head);
  EXPECT_NE(repo.git({"reflog", "show", "--format=%gs", ref}).find("create ravlin backup branch"), std::string::npos);

  // Taken again with the same ids: the branch moves to the newer snapshot.
  const std::string first_snapshot = trimmed(repo.git({"rev-parse", ref}));
  repo.write("flake.nix", "{ edited = 2; }\n");
  // The first backup was not marked as belonging to an unfinished run, so its branch name may be
  // used again and the branch is moved.
  ASSERT_TRUE(create_evolution_backup(repo.path(), 12, 40));
  EXPECT_NE(trimmed(repo.git({"rev-parse", ref})), first_snapshot);
  EXPECT_EQ(repo.git({"show", ref + ":flake.nix"}), "{ edited = 2; }\n");

  // Without an evolution id the number 0 takes its place in the name.
  EXPECT_EQ(create_evolution_backup(repo.path(), std::nullopt, 7).value()->branch,
            "ravlin-evolve/evolution0-changeset7");
  expect_fsck_clean(repo);
}

// The branch of a run that never ended is never taken by a later backup:
// the later one takes the next free name and says which it stepped around.
// Once the run ends, or the user deletes its branch, the ordinary name is
// free again.
TEST(Backup, TheBranchOfARunThatNeverEndedIsKept) {
  GitRepo repo;
  repo.write("a.nix", "1\n");
  repo.commit_all("base");
  const std::string ordinary = "ravlin-evolve/evolution0-changeset0";
  auto first = create_evolution_backup(repo.path(), 0, 0);
  ASSERT_TRUE(first && *first);
  // The mark is a ref of its own under `refs/ravlin/unfinished/`, followed by the branch name, and
  // it points at the same snapshot. Later backups consult it to decide whether a name is taken.
  ASSERT_TRUE(mark_run_unfinished(repo.path(), **first));
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "refs/ravlin/unfinished/" + ordinary})),
            trimmed(repo.git({"rev-parse", ordinary})));
  const std::string kept_snapshot = trimmed(repo.git({"rev-parse", ordinary}));

  repo.write("a.nix", "2\n");
  auto second = create_evolution_backup(repo.path(), 0, 0);
  ASSERT_TRUE(second && *second);
  // The ordinary name is held by the marked branch, so the suffix starts at `-2`; `kept` tells the
  // caller which branch was stepped around.
  EXPECT_EQ((*second)->branch, ordinary + "-2");
  EXPECT_EQ((*second)->kept, std::vector<std::string>{ordinary});
  EXPECT_EQ(trimmed(repo.git({"rev-parse", ordinary})), kept_snapshot);
  EXPECT_EQ(kept_backups_text(**second),
            "The branch " + ordinary +
                " holds the repository as it was before an interrupted run; it is kept, and "
                "this run's backup is on the branch " +
                ordinary + "-2.");
  ASSERT_TRUE(mark_run_unfinished(repo.path(), **second));
  auto third = create_evolution_backup(repo.path(), 0, 0);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->branch, ordinary + "-3");
  // Both marked branches are passed over in turn, so the suffix becomes `-3` and `kept` lists them
  // in the order in which they were tried. The text then switches to the plural.
  EXPECT_EQ((*third)->kept, (std::vector<std::string>{ordinary, ordinary + "-2"}));
  EXPECT_TRUE(kept_backups_text(**third).starts_with("The branches " + ordinary + ", " + ordinary + "-2 hold"));

  // The second run ended; the first one's branch is deleted by the user.
  ASSERT_TRUE(mark_run_ended(repo.path(), ordinary + "-2"));
  ASSERT_TRUE(mark_run_ended(repo.path(), ordinary + "-2"));  // nothing left to end
  // Git deletes only the branch; the mark for it stays behind. The next backup must see that the
  // mark has no branch any more, take the ordinary name and clear the stale mark, which is why no
  // ref is left under `refs/ravlin/` below.
  repo.git({"branch", "-D", ordinary});
  auto fourth = create_evolution_backup(repo.path(), 0, 0);
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ((*fourth)->branch, ordinary);
  EXPECT_TRUE((*fourth)->kept.empty());
  EXPECT_TRUE(repo.git({"for-each-ref", "refs/ravlin/"}).empty());
  expect_fsck_clean(repo);
}

// The snapshot holds what staging everything would commit (the user's
// staged, unstaged and untracked work, ignored files left out), and the
// index file stays byte for byte what the user had: partial staging,
// unstaged edits and untracked files keep their state, as git shows it.
TEST(Backup, TheSnapshotLeavesTheIndexFileAlone) {
  GitRepo repo;
  repo.write(".gitignore", "result\n*.secret\n");
  repo.write("flake.nix", "{ }\n");
  repo.write("staged.nix", "v1\n");
  repo.write("gone.nix", "g\n");
  repo.commit_all("base");
  // From here on `staged.nix` exists in three versions: v1 in HEAD, v2 in the index and v3 on
  // disk. The snapshot has to take v3 while the index keeps v2.
  repo.write("staged.nix", "v2 staged\n");
  repo.git({"add", "staged.nix"});
  repo.write("staged.nix", "v3 in the working tree\n");
  repo.write("flake.nix", "{ unstaged = true; }\n");
  repo.remove("gone.nix");
  repo.write("draft.nix", "untracked\n");
  repo.write("forced.secret", "staged although ignored\n");
  // Once it is in the index the ignore rule no longer applies to it, so it belongs in the
  // snapshot; `other.secret`, which matches the same rule but was not added, does not.
  repo.git({"add", "-f", "forced.secret"});
  repo.write("other.secret", "ignored\n");
  // An intent-to-add entry records the path without any content, so the snapshot has to read the
  // file itself from the working tree.
  repo.git({"add", "-N", "draft.nix"});
  repo.write("later.nix", "untracked too\n");

  const std::string index_before = *utils::read_file(repo / ".git/index");
  const auto status_before = repo.porcelain();
  auto branch = create_evolution_backup(repo.path(), 0, 0);
  ASSERT_TRUE(branch && *branch) << (branch ? "" : branch.error().full_message());
  EXPECT_EQ(*utils::read_file(repo / ".git/index"), index_before);
  EXPECT_EQ(repo.porcelain(), status_before);
  // A lock file left behind would make later git commands that write the index fail.
  EXPECT_FALSE(repo.exists(".git/index.lock"));

  const std::string ref = "refs/heads/" + (*branch)->branch;
  // `gone.nix` is absent although the index still lists it, because the working tree decides what
  // is deleted.
  EXPECT_EQ(
      lines_of(repo.git({"ls-tree", "-r", "--name-only", ref})),
      (std::vector<std::string>{".gitignore", "draft.nix", "flake.nix", "forced.secret", "later.nix", "staged.nix"}));
  EXPECT_EQ(repo.git({"show", ref + ":staged.nix"}), "v3 in the working tree\n");
  EXPECT_EQ(repo.git({"show", ref + ":flake.nix"}), "{ unstaged = true; }\n");
  EXPECT_EQ(repo.git({"show", ref + ":draft.nix"}), "untracked\n");
  expect_fsck_clean(repo);
}

// The index is saved and put back as raw bytes, so staging comes back exactly, without being
// worked out again from the files.
TEST(IndexFile, ReadAndPutBackByteForByte) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  repo.write("a.nix", "staged\n");
  repo.git({"add", "a.nix"});
  auto taken = read_index_file(repo.path());
  ASSERT_TRUE(taken && taken->bytes);
  const std::string before = *taken->bytes;
  EXPECT_EQ(before, *utils::read_file(repo / ".git/index"));

  // Drops the staged change, which makes the index differ from the saved copy; otherwise putting
  // it back would prove nothing.
  repo.git({"reset", "-q"});
  ASSERT_NE(*utils::read_file(repo / ".git/index"), before);
  ASSERT_TRUE(write_index_file(repo.path(), *taken));
  EXPECT_EQ(*utils::read_file(repo / ".git/index"), before);
  EXPECT_EQ(repo.porcelain(), std::vector<std::string>{"M  a.nix"});

  // Another process writing the index holds its lock: nothing is changed.
  repo.git({"reset", "-q"});
  const std::string after_reset = *utils::read_file(repo / ".git/index");
  repo.write(".git/index.lock", "");
  // The lock belongs to someone else, so the call must fail without touching the index and without
  // removing or filling the lock file.
  auto locked = write_index_file(repo.path(), *taken);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(),
            "the index is locked by another process (`" + (repo / ".git/index.lock").string() + "` exists)");
  EXPECT_EQ(*utils::read_file(repo / ".git/index"), after_reset);
  EXPECT_EQ(repo.read(".git/index.lock"), "");
  repo.remove(".git/index.lock");

  // A repository that had no index file gets none back.
  GitRepo fresh;
  // A missing index file is a successful read with no bytes. Writing that value back means
  // deleting the index which `git add` has created in the meantime.
  auto none = read_index_file(fresh.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes, std::nullopt);
  fresh.write("x.nix", "x\n");
  fresh.git({"add", "x.nix"});
  ASSERT_TRUE(write_index_file(fresh.path(), *none));
  EXPECT_FALSE(fresh.exists(".git/index"));
  EXPECT_FALSE(fresh.exists(".git/index.lock"));
}

// The restore brings back edited, deleted and formerly untracked files as the snapshot holds them,
// and removes files created since, except ignored ones.
TEST(Backup, RestoreFromBranchBringsTheSnapshotBack) {
  GitRepo repo;
  repo.write(".gitignore", "result\n");
  repo.write("flake.nix", "{ }\n");
  repo.write("old.nix", "old\n");
  const std::string head = repo.commit_all("base");
  repo.write("flake.nix", "{ before = true; }\n");
  repo.write("draft.nix", "untracked at snapshot time\n");
  auto branch = create_evolution_backup(repo.path(), 1, 2);
  ASSERT_TRUE(branch && *branch);

  // What an agent run might do afterwards.
  repo.write("flake.nix", "{ broken\n");
  repo.remove("old.nix");
  repo.write("modules/created.nix", "{ }\n");
  repo.write("result", "ignored, created later\n");

  // Expects the full ref name, while the `branch` field of a backup holds only the short one.
  ASSERT_TRUE(restore_from_branch_ref(repo.path(), "refs/heads/" + (*branch)->branch));
  EXPECT_EQ(repo.read("flake.nix"), "{ before = true; }\n");
  EXPECT_EQ(repo.read("old.nix"), "old\n");
  EXPECT_EQ(repo.read("draft.nix"), "untracked at snapshot time\n");
  EXPECT_FALSE(repo.exists("modules"));
  EXPECT_EQ(repo.read("result"), "ignored, created later\n");
  EXPECT_EQ(repo.head(), head);
  // The snapshot's changes are now staged against HEAD.
  auto status = repo.porcelain();
  // Sorting makes the comparison independent of the order in which git lists the entries.
  // `old.nix` does not appear because its restored content equals HEAD.
  std::sort(status.begin(), status.end());
  EXPECT_EQ(status, (std::vector<std::string>{"A  draft.nix", "M  flake.nix"}));

  auto missing = restore_from_branch_ref(repo.path(), "refs/heads/ravlin-evolve/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "git2 resolve restore ref `refs/heads/ravlin-evolve/none`");
}

// A restore from a backup gives every file the bytes it had, whatever the
// repository's conversions say: a committed file with CRLF in its blob that
// the agent edits, one that git normalised on commit and whose working copy
// keeps CRLF, an untracked CRLF file. The branch holds the snapshot as git
// would commit it. Together with the index file put back, git sees the
// repository as before.
TEST(Backup, ARestoreGivesBackTheWorkingTreesOwnBytes) {
  // One combination of git's conversion settings; each runs in a fresh repository with the same
  // files.
  struct Case {
    std::string name;
    std::string attributes;  // empty: no .gitattributes
    std::string autocrlf;    // empty: unset
  };
  const std::vector<Case> cases = {
      {"no conversions", "", ""},
      {"text=auto", "* text=auto\n", ""},
      {"text=auto, autocrlf false", "* text=auto\n", "false"},
      {"autocrlf true", "", "true"},
      {"autocrlf input", "", "input"},
      {"text=auto, autocrlf true", "* text=auto\n", "true"},
      {"eol=crlf", "*.txt text eol=crlf\n", ""},
      {"ident", "*.txt ident\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    if (!c.autocrlf.empty()) repo.git({"config", "core.autocrlf", c.autocrlf});
    // Added and committed before any `.gitattributes` exists and with conversion switched off for
    // this one command, so the blob keeps its CRLF in each case, also when `core.autocrlf` is
    // `true`.
    repo.write("crlf.txt", "one\r\ntwo\r\n");
    repo.git({"-c", "core.autocrlf=false", "add", "crlf.txt"});
    repo.git({"commit", "-q", "-m", "crlf"});
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    // Committed under the case's rules. With `text=auto` the blob gets LF endings while the file
    // on disk keeps CRLF, so the disk bytes cannot be regained from the blob alone.
    repo.write("normalised.txt", "a\r\nb\r\n");
    // With the `ident` attribute a checkout by git expands `$Id$` to include the blob hash. The
    // file here holds the short form, and a restore has to give back that form.
    repo.write("ident.txt", "$Id$\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "rules"});
    repo.write("untracked.txt", "x\r\ny\r\n");
    repo.write("crlf.txt", "one\r\ntwo\r\nthree\r\n");

    std::map<std::string, std::string> files_before;
    for (const char* name : {"crlf.txt", "normalised.txt", "ident.txt", "untracked.txt"})
      files_before[name] = repo.read(name);
    // `--no-optional-locks` keeps `status` from refreshing the index file, which would change the
    // very bytes that are compared at the end.
    const auto status_before = repo.git({"--no-optional-locks", "status", "--porcelain", "-uall"});
    const auto index_before = read_index_file(repo.path());
    ASSERT_TRUE(index_before);
    auto backup = create_evolution_backup(repo.path(), 0, 0);
    ASSERT_TRUE(backup && *backup) << (backup ? "no backup" : backup.error().full_message());

    // What an agent run might do.
    repo.write("crlf.txt", "one\ntwo\n");
    repo.write("normalised.txt", "A\n");
    repo.write("ident.txt", "changed\n");
    repo.remove("untracked.txt");
    repo.write("new.txt", "new\r\n");

    ASSERT_TRUE(restore_from_backup(repo.path(), **backup));
    // The index goes back last, so that whatever the restore did to it is overwritten by the saved
    // bytes.
    ASSERT_TRUE(write_index_file(repo.path(), *index_before));
    for (const auto& [name, bytes] : files_before) EXPECT_EQ(repo.read(name), bytes) << name;
    EXPECT_FALSE(repo.exists("new.txt"));
    EXPECT_EQ(repo.git({"--no-optional-locks", "status", "--porcelain", "-uall"}), status_before);
    EXPECT_EQ(*utils::read_file(repo / ".git/index"), *index_before->bytes);

    // The branch holds the files as git commits them.
    const std::string ref = "refs/heads/" + (*backup)->branch;
    // `diff --quiet` applies the same conversions as a commit before it compares, so success means
    // the branch holds the normalised form even where the bytes on disk differ.
    const auto committed = repo.git_output({"diff", "--quiet", ref, "--", "normalised.txt", "ident.txt"});
    EXPECT_TRUE(committed.status.success()) << repo.git({"diff", ref, "--", "normalised.txt", "ident.txt"});
  }
}

// Files and index take on the state of an earlier commit while HEAD stays on the newer one.
// `b.nix`, tracked only by the later commit, and the untracked `c.nix` are both removed; the
// ignored log stays.
TEST(CheckoutFilesAtCommit, WorkingTreeAndIndexOfAnEarlierCommit) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write("a.nix", "v1\n");
  const std::string first = repo.commit_all("one");
  repo.write("a.nix", "v2\n");
  repo.write("b.nix", "added later\n");
  const std::string second = repo.commit_all("two");
  repo.write("c.nix", "untracked\n");
  repo.write("build.log", "ignored\n");

  ASSERT_TRUE(checkout_files_at_commit(repo.path(), first));
  EXPECT_EQ(repo.read("a.nix"), "v1\n");
  EXPECT_FALSE(repo.exists("b.nix"));
  EXPECT_FALSE(repo.exists("c.nix"));
  EXPECT_TRUE(repo.exists("build.log"));
  EXPECT_EQ(repo.head(), second);
  // Committing the result restores the earlier tree.
  auto info = commit_all(repo.path(), "restore");
  ASSERT_TRUE(info);
  // A tree hash depends only on the names, modes and contents in the tree, so equality with the
  // first commit's tree shows that no file is missing or left over.
  EXPECT_EQ(info->tree_hash, trimmed(repo.git({"rev-parse", first + "^{tree}"})));
}

// A file ignored before the checkout stays, also when the commit checked
// out predates the rule that ignores it (and its ignored folder with it).
TEST(CheckoutFilesAtCommit, KeepsWhatWasIgnoredBefore) {
  GitRepo repo;
  repo.write("a.nix", "v1\n");
  const std::string first = repo.commit_all("one");
  repo.write(".gitignore", "*.log\ncache/\n");
  repo.commit_all("ignore");
  repo.write("build.log", "ignored\n");
  repo.write("cache/x", "ignored too\n");
  repo.write("c.nix", "untracked\n");

  // This checkout removes `.gitignore` itself, after which nothing marks the log or the cache as
  // ignored. What is ignored has to be settled before the files change, or both would be deleted
  // as untracked.
  ASSERT_TRUE(checkout_files_at_commit(repo.path(), first));
  EXPECT_FALSE(repo.exists(".gitignore"));
  EXPECT_FALSE(repo.exists("c.nix"));
  EXPECT_EQ(repo.read("build.log"), "ignored\n");
  EXPECT_EQ(repo.read("cache/x"), "ignored too\n");
  // And back: the rule returns, the files are still there.
  ASSERT_TRUE(restore_all(repo.path()));
  // The working tree had no ignore rule when `restore_all` began, so a clean-up judged by that
  // state would have taken this file.
  EXPECT_EQ(repo.read("build.log"), "ignored\n");
  EXPECT_TRUE(repo.exists(".gitignore"));
}

// Missing parent folders are created along with the repository, and `is_repo` simply answers false
// for a path that does not exist yet.
TEST(InitRepo, CreatesRepositoryWithDefaultGitignoreOnce) {
  ravlin::testing::TempDir dir;
  const auto target = dir.path() / "a/b/config";
  EXPECT_FALSE(init::is_repo(target.parent_path()));
  ASSERT_TRUE(init::init_repo(target));
  EXPECT_TRUE(init::is_repo(target));
  EXPECT_EQ(dir.read("a/b/config/.gitignore"), "node_modules\nresult\nrelease\ndist\ndist-electron\n");
  // The five lines take 13, 7, 8, 5 and 14 bytes with their newlines, 47 in total.
  EXPECT_EQ(dir.read("a/b/config/.gitignore").size(), 47u);

  // On a directory inside an existing repository nothing happens.
  std::filesystem::create_directory(target / "sub");
  ASSERT_TRUE(init::init_repo(target / "sub"));
  EXPECT_FALSE(std::filesystem::exists(target / "sub/.git"));
  EXPECT_FALSE(std::filesystem::exists(target / "sub/.gitignore"));

  // An existing .gitignore is kept.
  dir.write("other/.gitignore", "mine\n");
  // The folder exists with a file in it but is not a repository yet, so it becomes one and only
  // the default ignore file is skipped.
  ASSERT_TRUE(init::init_repo(dir.path() / "other"));
  EXPECT_TRUE(init::is_repo(dir.path() / "other"));
  EXPECT_EQ(dir.read("other/.gitignore"), "mine\n");
}

// A bare repository has no work tree to commit from or restore into, so `is_repo` says no even
// though git accepts the folder.
TEST(InitRepo, BareRepositoryIsNotARepositoryHere) {
  GitRepo repo;
  const auto bare = repo.home() / "bare.git";
  repo.git({"init", "-q", "--bare", bare.string()});
  EXPECT_FALSE(init::is_repo(bare));
  EXPECT_TRUE(init::is_repo(repo.path()));
}

namespace fs = std::filesystem;

// `symlink_status` looks at the link itself; `status` would follow it and report the type of the
// target, so a link would not be recognised.
bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Every checkout that brings files back replaces a symbolic link standing in
// a file's or a folder's place; nothing is written where the link points.
TEST(Checkouts, NeverWriteThroughASymbolicLink) {
  // Gives the four operations one signature. Each lambda uses only what its operation needs: the
  // commit hash, the backup ref or neither.
  struct Case {
    std::string name;
    std::function<Result<void>(const GitRepo&, const std::string& head, const std::string& backup)> run;
  } cases[] = {
      {"restore_file", [](const GitRepo& r, auto&, auto&) { return restore_file(r.path(), "a.nix"); }},
      {"restore_all", [](const GitRepo& r, auto&, auto&) { return restore_all(r.path()); }},
      {"checkout_files_at_commit",
       [](const GitRepo& r, const std::string& head, auto&) { return checkout_files_at_commit(r.path(), head); }},
      {"restore_from_branch_ref",
       [](const GitRepo& r, auto&, const std::string& backup) { return restore_from_branch_ref(r.path(), backup); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ravlin::testing::TempDir outside;
    outside.write("victim.txt", "outside\n");
    outside.write("dir/x.nix", "outside folder\n");
    GitRepo repo;
    repo.write("a.nix", "a\n");
    repo.write("b.nix", "b\n");
    repo.write("dir/x.nix", "x\n");
    const std::string head = repo.commit_all("base");
    auto branch = create_evolution_backup(repo.path(), 1, 1);
    ASSERT_TRUE(branch && *branch);
    const std::string backup = "refs/heads/" + (*branch)->branch;

    // A link to a file outside, and a folder replaced by a link to a folder
    // outside that holds a file of the same name.
    repo.remove("a.nix");
    fs::create_symlink(outside.path() / "victim.txt", repo / "a.nix");
    // The real folder has to go first to make room for the link. Afterwards `dir/x.nix` still
    // seems to exist, but its content comes from the folder outside.
    fs::remove_all(repo / "dir");
    fs::create_directory_symlink(outside.path() / "dir", repo / "dir");

    auto done = c.run(repo, head, backup);
    ASSERT_TRUE(done) << done.error().full_message();
    EXPECT_EQ(outside.read("victim.txt"), "outside\n");
    EXPECT_FALSE(is_link(repo / "a.nix"));
    EXPECT_EQ(repo.read("a.nix"), "a\n");
    // `restore_file` was asked for `a.nix` only, so `dir` remains a link in that case. The other
    // three rebuild the whole tree and must turn it back into a real folder.
    if (c.name != "restore_file") {
      EXPECT_EQ(outside.read("dir/x.nix"), "outside folder\n");
      EXPECT_FALSE(is_link(repo / "dir"));
      EXPECT_EQ(repo.read("dir/x.nix"), "x\n");
      EXPECT_TRUE(repo.porcelain().empty() || c.name == "restore_from_branch_ref");
    }
  }
}

// The link points to a neighbour inside the repository, so no check against leaving the work tree
// applies. Writing through it would replace the uncommitted edit in `b.nix` with the content of
// `a.nix`.
TEST(RestoreFile, ALinkToAnotherTrackedFileLeavesThatFilesEdits) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.write("b.nix", "b\n");
  repo.commit_all("base");
  repo.write("b.nix", "uncommitted edit\n");
  repo.remove("a.nix");
  fs::create_symlink("b.nix", repo / "a.nix");

  ASSERT_TRUE(restore_file(repo.path(), "a.nix"));
  EXPECT_FALSE(is_link(repo / "a.nix"));
  EXPECT_EQ(repo.read("a.nix"), "a\n");
  EXPECT_EQ(repo.read("b.nix"), "uncommitted edit\n");
  EXPECT_EQ(repo.porcelain(), std::vector<std::string>{" M b.nix"});
}

// The link stays inside the repository, yet paths through it are refused: to git `link2` is a
// single entry, and nothing is tracked below it.
TEST(PathsFromOutside, APathBeyondASymbolicLinkIsRefused) {
  GitRepo repo;
  repo.write("dir/sub/nested.txt", "nested\n");
  fs::create_directory_symlink("dir", repo / "link2");
  repo.commit_all("base");
  repo.write("dir/sub/nested.txt", "edited\n");

  // The second spelling reduces to the first. The error names the link that stands in the way but
  // quotes the path as it was given.
  for (const std::string path : {"link2/sub/nested.txt", "./link2/sub/../sub/nested.txt"}) {
    auto r = restore_file(repo.path(), path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "path `" + path + "` is beyond the symbolic link `link2`");
    auto c = commit_file(repo.path(), path, "x");
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().message(), "path `" + path + "` is beyond the symbolic link `link2`");
  }
  EXPECT_EQ(repo.read("dir/sub/nested.txt"), "edited\n");
  // The tracked link is still a link in HEAD, and nothing was committed.
  EXPECT_EQ(trimmed(repo.git({"ls-tree", "HEAD", "link2", "--format=%(objectmode)"})), "120000");
  // The edit is still there and unstaged, so the refused calls changed neither the file nor the
  // index.
  EXPECT_EQ(repo.porcelain(), std::vector<std::string>{" M dir/sub/nested.txt"});
  // The real path works.
  ASSERT_TRUE(restore_file(repo.path(), "dir/sub/nested.txt"));
  EXPECT_EQ(repo.read("dir/sub/nested.txt"), "nested\n");
}

// Only a file that the status lists as new is deleted; everything else that
// is not in HEAD is refused and left in place.
TEST(RestoreFile, DeletesOnlyFilesTheStatusListsAsNew) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\nresult/\n");
  repo.write("modules/a.nix", "a\n");
  repo.commit_all("base");
  repo.write("modules/a.nix", "edited\n");
  repo.write("build.log", "ignored\n");
  repo.write("result/out", "ignored folder\n");
  repo.write("newdir/file.nix", "new\n");
  // A full nested repository with a commit of its own, so its file is tracked there but unknown to
  // the outer repository.
  repo.git({"init", "-q", "vendor"});
  repo.write("vendor/file", "nested\n");
  repo.git({"-C", "vendor", "add", "file"});
  repo.git({"-C", "vendor", "commit", "-q", "-m", "nested"});
  repo.write("staged.nix", "s\n");
  repo.git({"add", "staged.nix"});
  repo.write("plain.nix", "p\n");
  repo.write("intent.nix", "i\n");
  repo.git({"add", "-N", "intent.nix"});

  // The cases run one after another on the same repository, so the status at the end reflects all
  // of them together.
  struct Case {
    std::string path;
    std::string error;  // empty: the file is deleted
  } cases[] = {
      {"build.log", "cannot discard `build.log`: it is ignored"},
      {"result/out", "cannot discard `result/out`: it is ignored"},
      {"vendor/file", "cannot discard `vendor/file`: it lies inside the nested repository `vendor`"},
      {"vendor", "cannot discard `vendor`: it is a folder"},
      {"newdir", "cannot discard `newdir`: it is a folder"},
      {"modules", "cannot discard `modules`: it is a folder"},
      {"staged.nix", ""},
      {"plain.nix", ""},
      {"intent.nix", ""},
  };
  for (const auto& c : cases) {
    // Remembered before the call, so that a refusal can be shown to leave the path as it was.
    const bool existed = repo.exists(c.path);
    auto r = restore_file(repo.path(), c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().full_message();
      EXPECT_FALSE(repo.exists(c.path)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(repo.exists(c.path), existed) << c.path;
    }
  }
  EXPECT_EQ(repo.read("build.log"), "ignored\n");
  EXPECT_EQ(repo.read("result/out"), "ignored folder\n");
  EXPECT_EQ(repo.read("vendor/file"), "nested\n");
  EXPECT_EQ(repo.read("newdir/file.nix"), "new\n");
  // Naming a tracked folder must not restore what is in it: the edit survives the refused call for
  // `modules`.
  EXPECT_EQ(repo.read("modules/a.nix"), "edited\n");
  auto status = repo.porcelain();
  std::sort(status.begin(), status.end());
  // The three deleted files are gone from the index too, or `staged.nix` and `intent.nix` would
  // still be listed here.
  EXPECT_EQ(status, (std::vector<std::string>{" M modules/a.nix", "?? newdir/file.nix", "?? vendor/"}));
}

// Staging everything with git would record a nested repository that has commits as a link to its
// commit. Both the backup and `commit_all` leave it out instead and still succeed with the other
// changes.
TEST(CommitAll, AnUntrackedNestedRepositoryIsSkippedWithAWarning) {
  GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.git({"init", "-q", "vendor"});
  repo.write("vendor/file", "nested\n");
  repo.git({"-C", "vendor", "add", "file"});
  repo.git({"-C", "vendor", "commit", "-q", "-m", "nested"});
  repo.write("flake.nix", "{ a = 1; }\n");

  // Created before the two calls, since the warning is looked up at the end; it may come from
  // either of them.
  logging::LogCapture logs;
  auto branch = create_evolution_backup(repo.path(), 3, 4);
  ASSERT_TRUE(branch) << branch.error().full_message();
  ASSERT_TRUE(*branch);
  EXPECT_EQ(repo.git({"show", "refs/heads/" + (*branch)->branch + ":flake.nix"}), "{ a = 1; }\n");
  EXPECT_EQ(lines_of(repo.git({"ls-tree", "-r", "--name-only", "refs/heads/" + (*branch)->branch})),
            std::vector<std::string>{"flake.nix"});

  auto info = commit_all(repo.path(), "edit");
  ASSERT_TRUE(info) << info.error().full_message();
  EXPECT_EQ(lines_of(repo.git({"ls-files"})), std::vector<std::string>{"flake.nix"});
  // The nested repository stays untracked after the commit, so a later commit will meet it again.
  EXPECT_EQ(repo.porcelain(), std::vector<std::string>{"?? vendor/"});
  EXPECT_TRUE(logs.contains("skipping the nested repository `vendor/`"));
  expect_fsck_clean(repo);
}

}  // namespace
}  // namespace ravlin::git::exec

/*
 * Builds small git repositories in each test, changes their working trees or history, and compares
 * the result of a query with exact expected values. The status tests follow one reading through
 * its parts: the file list, the change records, the line counts and the patch text, which have to
 * agree with each other. The log tests take hashes, trees and times from git itself as the
 * reference. The last tests cover the two sides of one file's contents and the step that turns a
 * file diff into a change record. Order matters within a test, since what is committed before an
 * edit decides how that edit is reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git/fixture.hpp"
#include "git/query.hpp"

namespace ravlin::git::query {
namespace {

using shared_types::ChangeType;
using shared_types::GitFileStatus;
using testing::GitRepo;

// The list keeps the order status gave it, so comparisons through this helper check the order of
// the files as well as their names and types.
std::vector<GitFileStatus> files_of(const shared_types::GitStatus& st) { return st.files; }

TEST(Status, UntrackedIsEditedStagedNewIsNewIgnoredIsAbsent) {
  GitRepo repo;
  repo.write(".gitignore", "result\n");
  repo.write("flake.nix", "{ }\n");
  repo.write("gone.nix", "g\n");
  // The commit has to come before the edits below: it makes .gitignore, flake.nix and gone.nix the
  // base they are compared with, and its hash is the expected head.
  const std::string head = repo.commit_all("base");
  repo.write("flake.nix", "{ a = 1; }\n");
  repo.remove("gone.nix");
  repo.write("untracked.nix", "u\n");
  repo.write("staged.nix", "s\n");
  // Staging is the one difference between staged.nix and untracked.nix, and it turns the reported
  // type from Edited into New.
  repo.git({"add", "staged.nix"});
  repo.write("result", "ignored\n");

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  EXPECT_EQ(files_of(*st), (std::vector<GitFileStatus>{{"flake.nix", ChangeType::Edited},
                                                       {"gone.nix", ChangeType::Removed},
                                                       {"staged.nix", ChangeType::New},
                                                       {"untracked.nix", ChangeType::Edited}}));
  // The same files as git reports, ignored ones left out by both.
  EXPECT_EQ(repo.porcelain().size(), st->files.size());
  EXPECT_EQ(st->branch, "main");
  EXPECT_EQ(st->head_commit_hash, head);
  EXPECT_FALSE(st->clean_head);
  // One added line each from flake.nix, staged.nix and untracked.nix makes 3; the old line of
  // flake.nix and the line of gone.nix make 2 deletions.
  EXPECT_EQ(st->additions, 3u);
  EXPECT_EQ(st->deletions, 2u);
  ASSERT_EQ(st->changes.size(), 4u);
  EXPECT_EQ(st->changes[3].filename, "untracked.nix");
  // A change record writes the line count in its hunk header even when it is one (+1,1), while the
  // patch text checked below leaves it out (-1 +1).
  EXPECT_EQ(st->changes[3].diff, "@@ -0,0 +1,1 @@\n+u\n");
  EXPECT_EQ(st->changes[3].line_count, 1);
  EXPECT_EQ(st->changes[3].created_at, 0);
  EXPECT_EQ(st->changes[3].id, 0);
  EXPECT_EQ(st->changes[3].own_summary_id, std::nullopt);

  // The patch text is git's own form: file headers, libgit2's hunk headers.
  EXPECT_NE(st->diff.find("diff --git a/flake.nix b/flake.nix\n"), std::string::npos) << st->diff;
  EXPECT_NE(st->diff.find("--- a/flake.nix\n+++ b/flake.nix\n@@ -1 +1 @@\n-{ }\n+{ a = 1; }\n"), std::string::npos)
      << st->diff;
  EXPECT_NE(st->diff.find("new file mode 100644"), std::string::npos);
  // This search covers the whole patch. The word also stands inside .gitignore, but that file is
  // unchanged since the commit and so adds no text.
  EXPECT_EQ(st->diff.find("result"), std::string::npos);
}

// Two names that differ only in bytes that are not UTF-8 have one key: the
// file list shows both, the change records one change made of both files'
// lines, as the diff read of the working tree gives it.
TEST(Status, NamesOfOneKeyShareOneChangeRecord) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  // Byte E9 opens a three-byte UTF-8 sequence that the dot after it breaks off, and FF occurs
  // nowhere in UTF-8. Each is replaced by U+FFFD, the bytes EF BF BD in the key below.
  repo.write("caf\xe9.nix", "one\n");
  repo.write("caf\xff.nix", "two\n");
  repo.write("z.nix", "z\n");

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  const std::string key = "caf\xef\xbf\xbd.nix";
  EXPECT_EQ(files_of(*st), (std::vector<GitFileStatus>{
                               {key, ChangeType::Edited}, {key, ChangeType::Edited}, {"z.nix", ChangeType::Edited}}));
  // The count runs over files, not records: three untracked files of one line give 3, though two
  // records follow.
  EXPECT_EQ(st->additions, 3u);
  ASSERT_EQ(st->changes.size(), 2u);
  EXPECT_EQ(st->changes[0].filename, key);
  // The joined record has one hunk header, which still reads +1,1 with two lines below it;
  // line_count is where both lines are counted.
  EXPECT_EQ(st->changes[0].diff, "@@ -0,0 +1,1 @@\n+one\n+two\n");
  EXPECT_EQ(st->changes[0].line_count, 2);
  EXPECT_EQ(st->changes[1].filename, "z.nix");
  auto since = changes_since_ref(repo.path(), "HEAD");
  ASSERT_TRUE(since) << since.error().full_message();
  ASSERT_EQ(since->size(), 2u);
  // Time 0 and no truncation match what status puts in its own records, so whole records can be
  // compared across the two ways of reading.
  EXPECT_EQ(file_diff_to_change((*since)[0], 0, false), st->changes[0]);
  EXPECT_EQ(file_diff_to_change((*since)[1], 0, false), st->changes[1]);
}

// A name between two of one key that sorts before them: the key's deltas
// are not next to each other in key order, and still make one record.
TEST(Status, NamesOfOneKeyApartShareOneChangeRecord) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  repo.write("caf\xe9.nix", "one\n");
  repo.write("caf\xee\x80\x80.nix", "mid\n");  // U+E000, before the replacement character
  repo.write("caf\xff.nix", "two\n");

  auto st = query::status(repo.path());
  ASSERT_TRUE(st) << st.error().full_message();
  const std::string key = "caf\xef\xbf\xbd.nix";
  const std::string mid = "caf\xee\x80\x80.nix";
  // The files come in the order of their raw bytes, E9 before EE before FF. By key, the middle
  // name (EE 80 80) would sort ahead of both others (EF BF BD).
  EXPECT_EQ(files_of(*st), (std::vector<GitFileStatus>{
                               {key, ChangeType::Edited}, {mid, ChangeType::Edited}, {key, ChangeType::Edited}}));
  ASSERT_EQ(st->changes.size(), 2u);
  // The shared record stands where the first file of its key stood, so it precedes the middle name
  // although its key sorts after it.
  EXPECT_EQ(st->changes[0].filename, key);
  EXPECT_EQ(st->changes[0].diff, "@@ -0,0 +1,1 @@\n+one\n+two\n");
  EXPECT_EQ(st->changes[1].filename, mid);
  EXPECT_EQ(st->changes[1].diff, "@@ -0,0 +1,1 @@\n+mid\n");
}

TEST(Status, HashesAreStableAcrossReadsAndFollowTheContent) {
  GitRepo repo;
  repo.write("a.nix", testing::numbered_lines(20));
  repo.commit_all("base");
  repo.write("a.nix", testing::numbered_lines(20) + "tail\n");
  auto first = query::status(repo.path());
  auto second = query::status(repo.path());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->changes.size(), 1u);
  EXPECT_EQ(first->changes[0].hash, second->changes[0].hash);
  // Whole results are compared, so a field that varied from one read to the next, such as the time
  // of reading, would break this.
  EXPECT_EQ(*first, *second);

  repo.write("a.nix", testing::numbered_lines(20) + "other tail\n");
  auto third = query::status(repo.path());
  ASSERT_TRUE(third);
  EXPECT_NE(third->changes[0].hash, first->changes[0].hash);
}

TEST(Status, OpaqueFilesAreListedAndInTheDiffButHaveNoChange) {
  GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.write("flake.lock", "{ \"nodes\": {} }\n");
  repo.write("secrets/key.yaml", "k: v\n");
  repo.write("hosts/a.nix", "{ }\n");
  auto st = query::status(repo.path());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->files.size(), 3u);
  // Three files are listed but one has a record: flake.lock and secrets/key.yaml are the opaque
  // ones, and the patch text still carries flake.lock.
  ASSERT_EQ(st->changes.size(), 1u);
  EXPECT_EQ(st->changes[0].filename, "hosts/a.nix");
  EXPECT_NE(st->diff.find("+++ b/flake.lock"), std::string::npos);
}

TEST(Status, CleanRepositoryAndRepositoryWithoutCommits) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.write("b.nix", "b\n");
  repo.git({"add", "a.nix"});
  auto fresh = query::status(repo / "");
  ASSERT_TRUE(fresh) << fresh.error().full_message();
  // Before the first commit there is neither a branch nor a head hash, yet status succeeds and
  // lists both files, the staged one as New.
  EXPECT_EQ(fresh->branch, std::nullopt);
  EXPECT_EQ(fresh->head_commit_hash, std::nullopt);
  EXPECT_EQ(files_of(*fresh), (std::vector<GitFileStatus>{{"a.nix", ChangeType::New}, {"b.nix", ChangeType::Edited}}));
  EXPECT_EQ(fresh->changes.size(), 2u);

  repo.commit_all("base");
  repo.write("sub/dir/x.nix", "x\n");
  auto from_subdir = query::status(repo / "sub/dir");
  ASSERT_TRUE(from_subdir);
  // Paths are given from the root of the repository, not from the directory the status was asked
  // for.
  EXPECT_EQ(files_of(*from_subdir), (std::vector<GitFileStatus>{{"sub/dir/x.nix", ChangeType::Edited}}));

  // This file was never committed, so deleting it leaves nothing to report instead of a removal.
  repo.remove("sub/dir/x.nix");
  auto clean = query::status(repo.path());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->files.empty());
  EXPECT_TRUE(clean->changes.empty());
  EXPECT_EQ(clean->diff, "");
  EXPECT_EQ(clean->additions, 0u);
  EXPECT_EQ(clean->deletions, 0u);
  EXPECT_TRUE(clean->clean_head);

  repo.git({"checkout", "-q", "--detach"});
  auto detached = query::status(repo.path());
  ASSERT_TRUE(detached);
  // A detached head has no branch name but still has a commit, so just one of the two fields is
  // empty.
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->head_commit_hash, repo.head());
}

TEST(Status, OutsideARepositoryNamesThePathAsGiven) {
  ravlin::testing::TempDir dir;
  // The path holds a ".." and ends in a separator, so a message built from a normalised path would
  // differ. The directory "sub" has to exist for the ".." to resolve on disk.
  const std::filesystem::path given = dir.path() / "sub" / ".." / "";
  std::filesystem::create_directories(dir.path() / "sub");
  auto st = query::status(given);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "'" + given.string() + "' is not a git repository");
}

TEST(Log, NewestFirstWithLimitsAndSummaries) {
  GitRepo repo;
  // Writing the message into the file gives every commit a change to record, and verbatim cleanup
  // keeps the line breaks that the summaries are checked against. The fixed dates, a day apart,
  // settle the order.
  auto env_commit = [&](const std::string& msg, const std::string& date) {
    repo.write("f", msg);
    repo.git({"add", "-A"});
    auto out = repo.git_output({"commit", "-q", "--cleanup=verbatim", "-m", msg},
                               {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}});
    ASSERT_TRUE(out.status.success()) << out.stderr_text;
  };
  env_commit("first", "2024-01-01T00:00:00Z");
  env_commit("second\n\nwith a body", "2024-01-02T00:00:00Z");
  env_commit("third line\nsame paragraph\n\nbody", "2024-01-03T00:00:00Z");

  auto all = query::log(repo.path(), "HEAD", std::nullopt);
  ASSERT_TRUE(all) << all.error().full_message();
  ASSERT_EQ(all->size(), 3u);
  const auto hashes = testing::lines_of(repo.git({"log", "--format=%H"}));
  const auto trees = testing::lines_of(repo.git({"log", "--format=%T"}));
  const auto times = testing::lines_of(repo.git({"log", "--format=%ct"}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].hash, hashes[i]);
    EXPECT_EQ((*all)[i].tree_hash, trees[i]);
    EXPECT_EQ((*all)[i].created_at, std::stoll(times[i]));
    EXPECT_EQ((*all)[i].id, 0);
  }
  // The summary is the first paragraph with its line breaks turned into spaces; what follows the
  // blank line is dropped.
  EXPECT_EQ((*all)[0].message, "third line same paragraph");
  EXPECT_EQ((*all)[1].message, "second");
  EXPECT_EQ((*all)[2].message, "first");

  EXPECT_TRUE(query::log(repo.path(), "HEAD", 0)->empty());
  EXPECT_EQ(query::log(repo.path(), "HEAD", 2)->size(), 2u);
  // Here the number counts the commits after the starting one, unlike the limit of log: 0 gives
  // one commit and 1 gives two. The largest value must also work, where adding one for the start
  // would wrap to 0.
  auto from = log_from_commit(repo.path(), hashes[1], 0);
  ASSERT_TRUE(from);
  ASSERT_EQ(from->size(), 1u);
  EXPECT_EQ((*from)[0].hash, hashes[1]);
  EXPECT_EQ(log_from_commit(repo.path(), "HEAD", 1)->size(), 2u);
  EXPECT_EQ(log_from_commit(repo.path(), "HEAD", std::numeric_limits<std::size_t>::max())->size(), 3u);
}

TEST(Log, CommitsOfOneSecondComeChildBeforeParent) {
  GitRepo repo;
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) {
    repo.write("f.txt", std::to_string(i) + "\n");
    repo.git({"add", "-A"});
    const auto out = repo.git_output(
        {"commit", "-q", "-m", "c" + std::to_string(i)},
        {{"GIT_COMMITTER_DATE", "@1700000000 +0000"}, {"GIT_AUTHOR_DATE", "@1700000000 +0000"}});
    ASSERT_TRUE(out.status.success()) << out.stderr_text;
    // Inserting at the front keeps the list newest first, the order expected from the log. With
    // equal times, only the parent links can produce it.
    made.insert(made.begin(), repo.head());
  }
  auto all = query::log(repo.path(), "HEAD", std::nullopt);
  ASSERT_TRUE(all) << all.error().full_message();
  std::vector<std::string> order;
  for (const auto& commit : *all) order.push_back(commit.hash);
  EXPECT_EQ(order, made);
  // Starting at made[2] with two more commits gives made[2], made[3] and made[4].
  auto from = query::log_from_commit(repo.path(), made[2], 2);
  ASSERT_TRUE(from);
  ASSERT_EQ(from->size(), 3u);
  EXPECT_EQ((*from)[2].hash, made[4]);
}

TEST(Log, FailsWithoutCommitsOrOnAnUnknownRevision) {
  GitRepo repo;
  EXPECT_FALSE(query::log(repo.path(), "HEAD", std::nullopt));
  repo.write("a", "a\n");
  repo.commit_all("base");
  EXPECT_FALSE(query::log(repo.path(), "nope", std::nullopt));
  ravlin::testing::TempDir outside;
  EXPECT_FALSE(query::log(outside.path(), "HEAD", 1));
}

TEST(FileDiffContents, HeadSideAndContainedWorkingTreeSide) {
  ravlin::testing::TempDir outside;
  outside.write("secret.txt", "outside\n");
  GitRepo repo;
  repo.write("b.nix", "head\n");
  repo.write("gone.nix", "was here\n");
  repo.commit_all("base");
  repo.write("b.nix", "working\n");
  repo.remove("gone.nix");
  repo.write("new.nix", "new\n");
  std::filesystem::create_symlink(outside.path() / "secret.txt", repo / "escape.nix");
  repo.write("latin1.txt", "caf\xe9\n");

  // The original side comes from the head commit and the modified side from the working tree, and
  // each is empty on its own when it has nothing to show. There is no directory "a", so
  // "a/../b.nix" has to be resolved by its text. A path that leaves the repository, an absolute
  // path, a link to a file outside and text that is not UTF-8 all give empty sides.
  struct Case {
    std::string file;
    std::string original;
    std::string modified;
  } cases[] = {
      {"b.nix", "head\n", "working\n"},
      {"a/../b.nix", "head\n", "working\n"},
      {"gone.nix", "was here\n", ""},
      {"new.nix", "", "new\n"},
      {"escape.nix", "", ""},
      {"../b.nix", "", ""},
      {(repo / "b.nix").string(), "", ""},
      {"latin1.txt", "", ""},
      {"missing", "", ""},
  };
  for (const auto& c : cases) {
    const auto contents = file_diff_contents(repo.path(), c.file);
    EXPECT_EQ(contents.original, c.original) << c.file;
    EXPECT_EQ(contents.modified, c.modified) << c.file;
  }
  ravlin::testing::TempDir not_a_repo;
  EXPECT_EQ(file_diff_contents(not_a_repo.path(), "b.nix"), shared_types::FileDiffContents{});
}

TEST(FileDiffContents, OnlyRegularFilesAreReadFromTheWorkingTree) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  repo.commit_all("base");
  // A named pipe would block the read until something writes to it.
  ASSERT_EQ(::mkfifo((repo / "pipe.nix").c_str(), 0644), 0);
  std::filesystem::create_directory(repo / "dir");
  for (const char* file : {"pipe.nix", "dir", ""}) {
    EXPECT_EQ(file_diff_contents(repo.path(), file), shared_types::FileDiffContents{}) << file;
  }
  // An ordinary file in the same repository is still read, so the empty results above come from
  // the kind of file.
  EXPECT_EQ(file_diff_contents(repo.path(), "a.nix").modified, "a\n");
}

TEST(FileDiffToChange, TruncatedTextKeepsTheFullHashAndCount) {
  FileDiff fd;
  for (int i = 0; i < 70; ++i) fd.diff += "+line " + std::to_string(i) + "\n";
  fd.old_path = "old.nix";
  fd.new_path = "new.nix";
  fd.line_count = 70;
  const auto full = file_diff_to_change(fd, 1700000000, false);
  const auto cut = file_diff_to_change(fd, 5, true);
  EXPECT_EQ(full.filename, "new.nix");
  EXPECT_EQ(full.hash, change_hash("new.nix", fd.diff));
  EXPECT_EQ(cut.hash, full.hash);
  EXPECT_EQ(full.diff, fd.diff);
  EXPECT_TRUE(cut.diff.ends_with("+line 59\n... [truncated]"));
  EXPECT_EQ(cut.line_count, 70);
  EXPECT_EQ(full.created_at, 1700000000);
  EXPECT_EQ(cut.created_at, 5);

  // The new path names the record when there is one, then the old path; with neither the name is
  // empty and the call still returns a record.
  FileDiff only_old;
  only_old.old_path = "old.nix";
  EXPECT_EQ(file_diff_to_change(only_old, 0, false).filename, "old.nix");
  EXPECT_EQ(file_diff_to_change(FileDiff{}, 0, false).filename, "");
}

}  // namespace
}  // namespace ravlin::git::query

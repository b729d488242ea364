#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "git/diff_options.hpp"
#include "git/file_patch.hpp"
#include "git/fixture.hpp"
#include "git/query.hpp"

namespace ravlin::git {
namespace {

using testing::GitRepo;
using testing::numbered_lines;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The text of `total` numbered lines with lines `a` and `b` changed.
std::string with_changes(int total, int a, int b) {
  std::string out;
  for (int i = 1; i <= total; ++i) {
    out += (i == a || i == b) ? "changed " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
  }
  return out;
}

TEST(DiffEngine, ChangesTwelveLinesApartGiveTwoHunksElevenApartOne) {
  struct Case {
    int second;  // the first change is at line 10
    std::size_t hunks;
  } cases[] = {{23, 2}, {22, 1}};  // 12 and 11 unchanged lines between them
  for (const auto& c : cases) {
    GitRepo repo;
    repo.write("a.nix", numbered_lines(40));
    repo.commit_all("base");
    repo.write("a.nix", with_changes(40, 10, c.second));
    auto files = query::changes_since_ref(repo.path(), "HEAD");
    ASSERT_TRUE(files) << files.error().full_message();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(count_of((*files)[0].diff, "@@ -"), c.hunks) << (*files)[0].diff;
    EXPECT_EQ((*files)[0].line_count, 4u);
    // Our own header: no function context after the closing "@@".
    EXPECT_TRUE((*files)[0].diff.starts_with("@@ -5,")) << (*files)[0].diff;
    // The same hunk count as git itself with the same context settings.
    const std::string git_diff = repo.git({"diff", "-U5", "--inter-hunk-context=1"});
    EXPECT_EQ(count_of(git_diff, "\n@@ -"), c.hunks);
  }
}

TEST(DiffEngine, UntrackedFileDeletedFileAndOwnHunkHeaders) {
  GitRepo repo;
  repo.write("gone.nix", "x\ny\n");
  repo.write("keep.nix", "k\n");
  repo.commit_all("base");
  repo.remove("gone.nix");
  repo.write("new/dir/three.nix", "one\ntwo\nthree\n");
  repo.write("one.nix", "only\n");

  auto files = query::changes_since_ref(repo.path(), "HEAD");
  ASSERT_TRUE(files) << files.error().full_message();
  ASSERT_EQ(files->size(), 3u);
  // Delta order is path order.
  EXPECT_EQ((*files)[0].key(), "gone.nix");
  EXPECT_EQ((*files)[1].key(), "new/dir/three.nix");
  EXPECT_EQ((*files)[2].key(), "one.nix");

  EXPECT_EQ((*files)[0].diff, "@@ -1,2 +0,0 @@\n-x\n-y\n");
  EXPECT_EQ((*files)[0].old_path, "gone.nix");
  EXPECT_EQ((*files)[0].new_path, "gone.nix");
  EXPECT_EQ((*files)[0].line_count, 2u);

  EXPECT_EQ((*files)[1].diff, "@@ -0,0 +1,3 @@\n+one\n+two\n+three\n");
  EXPECT_EQ((*files)[1].line_count, 3u);
  // A count of 1 is still written.
  EXPECT_EQ((*files)[2].diff, "@@ -0,0 +1,1 @@\n+only\n");
}

TEST(DiffEngine, MissingFinalNewlineAndInvalidUtf8Lines) {
  GitRepo repo;
  repo.write("a.txt", "one\ntwo");
  repo.commit_all("base");
  repo.write("a.txt", "one\nthree\xff\n");
  auto files = query::changes_since_ref(repo.path(), "HEAD");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // The end-of-file marker stands on its own line, as git writes it; a line
  // that is not UTF-8 keeps its bytes (the change record shows them as
  // replacement characters).
  EXPECT_EQ((*files)[0].diff, "@@ -1,2 +1,2 @@\n one\n-two\n\\ No newline at end of file\n+three\xff\n");
  EXPECT_EQ((*files)[0].line_count, 2u);
  EXPECT_EQ(file_diff_to_change((*files)[0], 0, false).diff,
            "@@ -1,2 +1,2 @@\n one\n-two\n\\ No newline at end of file\n+three\xef\xbf\xbd\n");
}

TEST(DiffEngine, OpaqueAndSensitiveFilesGetNoFileDiff) {
  GitRepo repo;
  repo.write("flake.nix", "{ }\n");
  repo.commit_all("base");
  repo.write("flake.nix", "{ a = 1; }\n");
  repo.write("flake.lock", "{\"nodes\": {}}\n");
  repo.write("secrets/db.yaml", "password: x\n");
  repo.write("hosts/secrets/k.yaml", "k: v\n");
  repo.write("sops.yaml", "token: ENC[AES256_GCM,data:xyz]\n");
  repo.write("id.pem", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
  repo.write("key.age", "age-encryption\n");
  repo.write("app.min.js", "x\n");
  repo.write("blob.yaml", "data: |\n  " + std::string(240, 'Q') + "\n");
  repo.write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));

  auto files = query::changes_since_ref(repo.path(), "HEAD");
  ASSERT_TRUE(files) << files.error().full_message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].key(), "flake.nix");
}

TEST(DiffEngine, CommitDiffBetweenTwoCommits) {
  GitRepo repo;
  repo.write("a.nix", "a\n");
  const std::string first = repo.commit_all("one");
  repo.write("a.nix", "b\n");
  repo.write("b.nix", "new\n");
  const std::string second = repo.commit_all("two");
  repo.write("a.nix", "working tree only\n");

  auto files = query::commit_diff(repo.path(), first, second);
  ASSERT_TRUE(files) << files.error().full_message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].diff, "@@ -1,1 +1,1 @@\n-a\n+b\n");
  EXPECT_EQ((*files)[1].diff, "@@ -0,0 +1,1 @@\n+new\n");

  EXPECT_FALSE(query::commit_diff(repo.path(), first, "not-an-id"));
  EXPECT_FALSE(query::commit_diff(repo.path(), first, std::string(40, 'a')));
}

TEST(DiffEngine, ChangesSinceRefRefusesAPathOutsideARepository) {
  ravlin::testing::TempDir outside;
  auto files = query::changes_since_ref(outside.path(), "HEAD");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "'" + outside.path().string() + "' is not a git repository");

  GitRepo repo;
  repo.write("a", "a\n");
  repo.commit_all("base");
  auto bad = query::changes_since_ref(repo.path(), "no-such-branch");
  ASSERT_FALSE(bad);
}

TEST(DiffEngine, ManyFilesKeepDeltaOrder) {
  GitRepo repo;
  for (int i = 0; i < 30; ++i) repo.write(fmt::format("f{:02}.nix", i), "a\n");
  repo.commit_all("base");
  for (int i = 29; i >= 0; i -= 3) repo.write(fmt::format("f{:02}.nix", i), "b\n");
  auto files = query::changes_since_ref(repo.path(), "HEAD");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 10u);
  for (std::size_t i = 1; i < files->size(); ++i) EXPECT_LT((*files)[i - 1].key(), (*files)[i].key());
}

// The callback of computed patches is called once per delta, on threads
// numbered below the bound given, with the delta named.
TEST(DiffEngine, PatchCallbacksComeOncePerDeltaFromThreadsBelowTheBound) {
  GitRepo repo;
  for (int i = 0; i < 300; ++i) repo.write(fmt::format("d{}/f{:03}.nix", i % 7, i), numbered_lines(8));
  repo.commit_all("base");
  for (int i = 0; i < 300; i += 2) repo.write(fmt::format("d{}/f{:03}.nix", i % 7, i), with_changes(8, 3, 6));
  repo.write("new.nix", "new\n");
  auto opened = discover(repo.path());
  ASSERT_TRUE(opened);
  auto head = head_commit(opened->get());
  ASSERT_TRUE(head);
  Tree base;
  ASSERT_EQ(git_commit_tree(base.out(), head->get()), 0);
  auto diff = diff_tree_to_workdir(opened->get(), base.get());
  ASSERT_TRUE(diff) << diff.error().full_message();
  ASSERT_EQ(diff->num_deltas(), 151u);
  for (const unsigned bound : {1U, 3U}) {
    SCOPED_TRACE(bound);
    std::vector<std::atomic<int>> calls(diff->num_deltas());
    std::atomic<unsigned> highest{0};
    std::atomic<bool> unnamed{false};
    auto patches = compute_patches(
        opened->get(), *diff, NewSide::WorkingTree,
        [&](std::size_t i, unsigned thread, DeltaPatch& delta) {
          ++calls[i];
          for (unsigned seen = highest.load(); thread > seen && !highest.compare_exchange_weak(seen, thread);) {
          }
          if (delta.key.empty() || delta.key != diff->delta(i)->new_file.path) unnamed = true;
        },
        bound);
    ASSERT_TRUE(patches) << patches.error().full_message();
    for (const auto& count : calls) EXPECT_EQ(count.load(), 1);
    EXPECT_LT(highest.load(), bound);
    EXPECT_FALSE(unnamed.load());
  }
}

}  // namespace
}  // namespace ravlin::git

#include "git/query.hpp"

#include <gtest/gtest.h>

#include "git/fixture.hpp"

namespace ravlin::git::query {
namespace {

using testing::GitRepo;

TEST(Query, RepoRootFromInsideAndOutside) {
  GitRepo repo;
  repo.write("hosts/a/default.nix", "{}\n");
  EXPECT_EQ(repo_root(repo / "hosts/a"), repo.path().string() + "/");
  EXPECT_EQ(repo_root(repo.path()), repo.path().string() + "/");

  ravlin::testing::TempDir outside;
  EXPECT_EQ(repo_root(outside.path() / "x"), outside.path() / "x");

  // A bare repository has no working directory: the path comes back.
  const auto bare = outside.path() / "bare.git";
  repo.git({"init", "-q", "--bare", bare.string()});
  EXPECT_EQ(repo_root(bare), bare);
}

TEST(Query, CurrentBranchAndHeadStates) {
  GitRepo repo;
  // No commit yet: no branch, no HEAD commit.
  EXPECT_EQ(PathBranchSource(repo.path()).current_branch(), std::nullopt);
  EXPECT_FALSE(has_head_commit(repo.path()));
  EXPECT_EQ(get_ref_sha(repo.path(), "HEAD"), std::nullopt);

  repo.write("a", "a\n");
  const std::string first = repo.commit_all("one");
  EXPECT_EQ(PathBranchSource(repo / "").current_branch(), "main");
  EXPECT_TRUE(has_head_commit(repo.path()));
  auto opened = discover(repo.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(RepositoryBranchSource(opened->get()).current_branch(), "main");
  auto oid = head_oid(opened->get());
  ASSERT_TRUE(oid);
  EXPECT_EQ(oid->hex(), first);

  repo.write("a", "b\n");
  repo.commit_all("two");
  repo.git({"checkout", "-q", "--detach", first});
  EXPECT_EQ(PathBranchSource(repo.path()).current_branch(), std::nullopt);
  EXPECT_EQ(get_ref_sha(repo.path(), "HEAD"), first);

  ravlin::testing::TempDir outside;
  EXPECT_EQ(PathBranchSource(outside.path()).current_branch(), std::nullopt);
  EXPECT_FALSE(has_head_commit(outside.path()));
}

TEST(Query, HeadOidWithoutCommitsNamesTheStep) {
  GitRepo repo;
  auto opened = discover(repo.path());
  ASSERT_TRUE(opened);
  auto oid = head_oid(opened->get());
  ASSERT_FALSE(oid);
  EXPECT_EQ(oid.error().message(), "failed to read repository HEAD");
  EXPECT_NE(oid.error().root_cause(), oid.error().message());
}

TEST(Query, GetRefShaDoesNotPeelAnnotatedTags) {
  GitRepo repo;
  repo.write("a", "a\n");
  const std::string commit = repo.commit_all("one");
  repo.git({"tag", "light"});
  repo.git({"tag", "-a", "annotated", "-m", "release"});
  const std::string tag_object = repo.git({"rev-parse", "annotated"}).substr(0, 40);
  ASSERT_NE(tag_object, commit);

  EXPECT_EQ(get_ref_sha(repo.path(), "light"), commit);
  EXPECT_EQ(get_ref_sha(repo.path(), "refs/tags/annotated"), tag_object);
  EXPECT_EQ(get_ref_sha(repo.path(), commit.substr(0, 7)), commit);
  EXPECT_EQ(get_ref_sha(repo.path(), "nope"), std::nullopt);
}

// libgit2 reads a missing name holding "-g" as `git describe` output and
// loses memory on every such lookup that fails.
TEST(Query, GetRefShaOfNamesHoldingDashGNeitherFailsWronglyNorLosesMemory) {
  GitRepo repo;
  repo.write("a", "a\n");
  const std::string commit = repo.commit_all("one");
  repo.git({"branch", "fix-gpg"});
  repo.git({"tag", "v1"});
  repo.write("a", "b\n");
  const std::string second = repo.commit_all("two");
  const std::string described = "v1-1-g" + second.substr(0, 7);
  ASSERT_EQ(repo.git({"describe", "--tags", "--abbrev=7"}), described + "\n");
  const std::string tree = repo.git({"rev-parse", "fix-gpg^{tree}"}).substr(0, 40);

  const struct {
    std::string revision;
    std::optional<std::string> sha;
  } cases[] = {
      {"fix-gpg", commit},
      {"refs/heads/fix-gpg", commit},
      {"fix-gpg^{tree}", tree},
      {"main~1", commit},
      {described, second},
      {"also-gone", std::nullopt},
      {"also-gone^{tree}", std::nullopt},
      {"also-gone@{1}", std::nullopt},
      {"x-1-gzz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_ref_sha(repo.path(), c.revision), c.sha) << c.revision;

  constexpr int kLookups = 5000;
  constexpr int kWarmUp = 100;
  std::size_t after_warm_up = 0;
  for (int i = 0; i < kLookups; ++i) {
    if (i == kWarmUp) after_warm_up = testing::resident_kb();
    ASSERT_EQ(get_ref_sha(repo.path(), "also-gone"), std::nullopt);
  }
  const std::size_t growth_kb = testing::resident_kb() - std::min(testing::resident_kb(), after_warm_up);
  // Each failed lookup lost 20 KB, some 4.5 KB of it resident: over 20 MB here.
  EXPECT_LT(growth_kb, 8u * 1024) << "grew by " << growth_kb << " KB over " << kLookups - kWarmUp << " lookups";
}

TEST(Query, ReadTagsFollowsLightweightAndAnnotatedTags) {
  GitRepo repo;
  repo.write("a", "a\n");
  const std::string first = repo.commit_all("one");
  repo.git({"tag", "ravlin-base-12345678"});
  repo.git({"tag", "-a", "v1", "-m", "release"});
  repo.write("a", "b\n");
  const std::string second = repo.commit_all("two");
  repo.git({"tag", "later"});

  auto tags = read_tags(repo.path(), first);
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"ravlin-base-12345678", "v1"}));
  EXPECT_EQ(read_tags(repo.path(), second), std::vector<std::string>{"later"});
  EXPECT_TRUE(read_tags(repo.path(), "zz-not-hex").empty());
  EXPECT_TRUE(read_tags(repo.path(), std::string(40, 'b')).empty());
}

TEST(Query, CommitCountFollowsEveryParent) {
  GitRepo repo;
  repo.write("a", "a\n");
  repo.commit_all("one");
  repo.git({"checkout", "-q", "-b", "side"});
  repo.write("b", "b\n");
  repo.commit_all("side");
  repo.git({"checkout", "-q", "main"});
  repo.write("c", "c\n");
  repo.commit_all("main");
  repo.git({"merge", "-q", "--no-edit", "side"});

  auto count = commit_count(repo.path(), "HEAD");
  ASSERT_TRUE(count) << count.error().full_message();
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(std::to_string(*count) + "\n", repo.git({"rev-list", "--count", "HEAD"}));
  EXPECT_EQ(commit_count(repo.path(), "side").value_or(0), 2u);
  EXPECT_FALSE(commit_count(repo.path(), "missing"));
}

TEST(Query, BackupAnchorIsTheSnapshotsFirstParent) {
  GitRepo repo;
  repo.write("a", "a\n");
  const std::string base = repo.commit_all("one");
  repo.git({"checkout", "-q", "-b", "ravlin-evolve/evolution1-changeset2"});
  repo.write("a", "snapshot\n");
  repo.commit_all("ravlin backup: x");
  repo.git({"checkout", "-q", "main"});

  EXPECT_EQ(backup_anchor_commit(repo.path(), "ravlin-evolve/evolution1-changeset2"), base);
  EXPECT_EQ(backup_anchor_commit(repo.path(), "main"), std::nullopt);  // a root commit: no parent
  EXPECT_EQ(backup_anchor_commit(repo.path(), "missing"), std::nullopt);
}

}  // namespace
}  // namespace ravlin::git::query

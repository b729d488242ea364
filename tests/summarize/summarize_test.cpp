/*
 * Checks how stored summaries are matched to a repository's current changes, merged into one
 * change map, and tied to a recorded HEAD commit. The grouping tests build their found sets by
 * hand, so they need neither a repository nor a database. The lookup test runs the whole path: git
 * status supplies the hashes, the lookup splits them into summarized and unmatched against the
 * recorded HEAD, and the grouping turns that result into a map. The HEAD test uses a manual clock
 * so that the stored timestamp is a known value.
 */
#include <gtest/gtest.h>

#include "db/commits.hpp"
#include "db/db_fixture.hpp"
#include "db/store_whole_diff_changeset.hpp"
#include "git/fixture.hpp"
#include "git/query.hpp"
#include "summarize/find_existing.hpp"
#include "summarize/group_existing.hpp"
#include "summarize/head_commit.hpp"
#include "utils/clock.hpp"

namespace ravlin::summarize {
namespace {

using db::sqlite_types::SummarizedChange;
using find_existing::FoundSetForCurrent;
using shared_types::Change;
using shared_types::ChangeSummary;
using shared_types::ChangeWithSummary;

// The hash also supplies the filename and the diff, so change(1, "a") is a.nix with the diff "+a"
// and differs from change(2, "b") in each of those fields.
Change change(std::int64_t id, const std::string& hash) {
  Change c;
  c.id = id;
  c.hash = hash;
  c.filename = hash + ".nix";
  c.diff = "+" + hash;
  c.line_count = 1;
  c.created_at = 10;
  return c;
}

ChangeSummary summary(std::int64_t id, const std::string& title, const std::string& status = "DONE") {
  return ChangeSummary{id, title, title + " text", status, 10};
}

// Expected values go through the same conversion as the code under test, so comparing with them
// proves placement and order but not the conversion itself.
ChangeWithSummary with(const Change& c, const std::optional<ChangeSummary>& s) {
  return group_existing::to_change_with_summary(c, s);
}

TEST(GroupExisting, GroupsSinglesAndUnsummarized) {
  const Change a = change(1, "a"), b = change(2, "b"), c = change(3, "c"), d = change(4, "d"), e = change(5, "e");
  const ChangeSummary group = summary(100, "Add vim");
  const ChangeSummary failed_group = summary(101, "Broken", "FAILED");
  FoundSetForCurrent set;
  set.unmatched_hashes = {"x", "y"};
  set.summarized_changes = {
      {a, summary(10, "a.nix"), group},
      {b, summary(11, "b.nix"), group},
      {c, summary(12, "c.nix"), failed_group},     // group not usable: a single
      {d, summary(13, "d.nix", "QUEUED"), group},  // own not usable: unsummarized
      {e, std::nullopt, std::nullopt},             // no summary at all
      {a, summary(10, "a.nix"), std::nullopt},     // already grouped: nothing
      {e, summary(14, "e.nix"), std::nullopt},     // placed as unsummarized, no group: nothing
  };
  // The rows are order-sensitive: a and e each appear twice, and the second row must not move or
  // duplicate a change that the first row already placed.
  const auto map = group_existing::from_change_sets({set});
  ASSERT_EQ(map.groups.size(), 1u);
  EXPECT_EQ(map.groups[0].summary, group);
  EXPECT_EQ(map.groups[0].changes,
            (std::vector<ChangeWithSummary>{with(a, summary(10, "a.nix")), with(b, summary(11, "b.nix"))}));
  // Literal values pin the conversion that with() shares with the tested code: title and
  // description come from the change's own summary, not from the group "Add vim".
  EXPECT_EQ(map.groups[0].changes[0].title, "a.nix");
  EXPECT_EQ(map.groups[0].changes[0].description, "a.nix text");
  EXPECT_EQ(map.singles, (std::vector<ChangeWithSummary>{with(c, summary(12, "c.nix"))}));
  // The set's unmatched hashes come first, then d and e in row order. The hash of e is listed
  // once, although its second row has a usable summary.
  EXPECT_EQ(map.unsummarized_hashes, (std::vector<std::string>{"x", "y", "d", "e"}));
}

// Grouping works across sets: the first set alone would make a single of the change, and the group
// in the second set must win without leaving a duplicate behind.
TEST(GroupExisting, ALaterGroupTakesAChangeOutOfTheSingles) {
  const Change a = change(1, "a");
  FoundSetForCurrent first, second;
  first.summarized_changes = {{a, summary(10, "a.nix"), std::nullopt}};
  second.summarized_changes = {{a, summary(10, "a.nix"), summary(100, "Group")}};
  const auto map = group_existing::from_change_sets({first, second});
  EXPECT_TRUE(map.singles.empty());
  ASSERT_EQ(map.groups.size(), 1u);
  EXPECT_EQ(map.groups[0].changes.size(), 1u);
  EXPECT_TRUE(map.unsummarized_hashes.empty());
  EXPECT_EQ(group_existing::from_change_sets({}), shared_types::SemanticChangeMap{});
}

// The change's own status is decisive. Even a usable DONE group cannot place the change, so its
// hash ends up in the unsummarized list and nowhere else.
TEST(GroupExisting, AChangeWithAnUnusableOwnSummaryIsOnlyUnsummarized) {
  for (const char* status : {"QUEUED", "FAILED", "CANCELLED"}) {
    const Change a = change(1, "a");
    FoundSetForCurrent set;
    set.summarized_changes = {{a, summary(10, "a.nix", status), summary(100, "Group")}};
    const auto map = group_existing::from_change_sets({set});
    EXPECT_TRUE(map.groups.empty()) << status;
    EXPECT_TRUE(map.singles.empty()) << status;
    EXPECT_EQ(map.unsummarized_hashes, std::vector<std::string>{"a"}) << status;
  }
}

TEST(GroupExisting, UsableStatuses) {
  // The comparison is case-sensitive: "QUEUED" is refused, while "queued" and even an empty status
  // pass.
  for (const char* s : {"DONE", "done", "queued", ""}) EXPECT_TRUE(group_existing::is_usable(summary(1, "t", s))) << s;
  for (const char* s : {"QUEUED", "FAILED", "CANCELLED"})
    EXPECT_FALSE(group_existing::is_usable(summary(1, "t", s))) << s;
}

TEST(FindExisting, ForCurrentState) {
  db::testing::Database db;
  git::testing::GitRepo repo;
  // No commit yet: nothing to look for.
  repo.write("flake.nix", "{ }\n");
  auto none = find_existing::for_current_state(db.pool(), repo.path().string());
  ASSERT_TRUE(none) << none.error().full_message();
  EXPECT_TRUE(none->empty());

  repo.commit_all("first");
  repo.write("flake.nix", "{ a = 1; }\n");
  repo.write("hosts.nix", "{ }\n");
  const auto status = *git::query::status(repo.path());
  // This must stop the test on failure, because changes[0] and hashes[1] are indexed further down.
  ASSERT_EQ(status.changes.size(), 2u);
  std::vector<std::string> hashes;
  for (const auto& c : status.changes) hashes.push_back(c.hash);

  // HEAD never recorded: every hash unmatched, nothing written.
  auto unrecorded = find_existing::for_current_state(db.pool(), repo.path().string());
  ASSERT_TRUE(unrecorded);
  ASSERT_EQ(unrecorded->size(), 1u);
  // One set comes back even without a recorded commit: no change set, no summarized changes, and
  // the hashes in the order of git status.
  EXPECT_EQ((*unrecorded)[0], (FoundSetForCurrent{std::nullopt, {}, hashes}));
  EXPECT_EQ(db.sql("SELECT count(*) FROM commits;"), "0\n");

  // HEAD recorded with a summarised set of the first change only.
  const auto base = db::commits::upsert_commit(db.pool(), repo.head(), "tree", std::nullopt, 1).value();
  // The message's first line becomes the group's title, checked below as "Set a". Leaving out the
  // second change is what makes hashes[1] unmatched later.
  const std::vector<db::store_whole_diff_changeset::GroupedChange> items = {{status.changes[0], "Set a\nSets a."}};
  ASSERT_TRUE(db::store_whole_diff_changeset::store(db.pool(), items, std::nullopt, base, std::nullopt, std::nullopt,
                                                    std::nullopt));
  auto found = find_existing::for_current_state(db.pool(), repo.path().string());
  ASSERT_TRUE(found) << found.error().full_message();
  ASSERT_EQ(found->size(), 1u);
  const auto& set = (*found)[0];
  ASSERT_TRUE(set.change_set.has_value());
  EXPECT_EQ(set.change_set->base_commit_id, base);
  ASSERT_EQ(set.summarized_changes.size(), 1u);
  EXPECT_EQ(set.summarized_changes[0].change.hash, hashes[0]);
  EXPECT_EQ(set.unmatched_hashes, (std::vector<std::string>{hashes[1]}));

  const auto map = group_existing::from_change_sets(*found);
  // A stored group with a single current member still counts as a group and is not turned into a
  // single.
  ASSERT_EQ(map.groups.size(), 1u);
  EXPECT_EQ(map.groups[0].summary.title, "Set a");
  EXPECT_EQ(map.unsummarized_hashes, (std::vector<std::string>{hashes[1]}));

  // A missing directory is an error, unlike a repository without commits, which gives an empty
  // result.
  auto not_repo = find_existing::for_current_state(db.pool(), (repo.path() / "missing").string());
  EXPECT_FALSE(not_repo);
}

TEST(HeadCommit, StoresHeadAndItsTreeOnce) {
  db::testing::Database db;
  git::testing::GitRepo repo;
  utils::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  // A known id is returned without looking at the repository.
  EXPECT_EQ(head_commit::store(db.pool(), "/nonexistent", 42, clock).value(), 42);
  // No commit yet: nothing resolves.
  EXPECT_EQ(head_commit::store(db.pool(), repo.path(), std::nullopt, clock).value(), std::nullopt);

  repo.write("flake.nix", "{ }\n");
  const std::string head = repo.commit_all("init");
  // The git output ends in a line feed; the first 40 characters are the hexadecimal tree hash
  // alone.
  const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);
  const auto id = head_commit::store(db.pool(), repo.path(), std::nullopt, clock).value();
  ASSERT_TRUE(id);
  // The commit message is "init", yet the column stays NULL. Without coalesce, SQLite's || would
  // turn the whole row into NULL. The time is the manual clock's, not the commit's.
  EXPECT_EQ(db.sql("SELECT id || '|' || hash || '|' || tree_hash || '|' || coalesce(message, 'NULL') || '|' || "
                   "created_at FROM commits;"),
            fmt::format("{}|{}|{}|NULL|1700000000\n", *id, head, tree));
  // A second call finds the same row.
  EXPECT_EQ(head_commit::store(db.pool(), repo.path(), std::nullopt, clock).value(), id);
}

}  // namespace
}  // namespace ravlin::summarize

// Change sets: the summarised store, the build record and the lookup of
// earlier summaries by base commit and change hashes.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/changesets.hpp"
#include "db/commits.hpp"
#include "db/db_fixture.hpp"
#include "db/store_whole_diff_changeset.hpp"
#include "utils/clock.hpp"

namespace ravlin::db {
namespace {

using shared_types::Change;
using shared_types::ChangeSummary;
using store_whole_diff_changeset::GroupedChange;
using testing::Database;
using testing::make_change;

// The clock stands at the given number of seconds since the epoch, so stored times can be compared
// exactly: clock_at(5000) shows up as 5000 in the created_at columns.
utils::ManualClock clock_at(std::int64_t seconds) {
  return utils::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// Gives the row id of a commit to hang change sets on. Passing another hash gives a base that has
// no change set, which the end of the lookup test needs.
std::int64_t base_commit(const Database& db, const std::string& hash = "base") {
  return commits::upsert_commit(db.pool(), hash, "tree", std::nullopt, 1).value();
}

// Row order is not part of what the lookup tests check, so rows are put in id order before being
// compared with a fixed list. The vector is taken by value, which leaves the found result as it
// was.
std::vector<sqlite_types::SummarizedChange> by_change_id(std::vector<sqlite_types::SummarizedChange> rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.change.id < b.change.id; });
  return rows;
}

// Three changes of different files, of which a is already in the database when a test starts. The
// tests count on ids following insertion: b and c, stored later, become a_id + 1 and a_id + 2.
class StoredSet : public ::testing::Test {
 protected:
  void SetUp() override {
    base = base_commit(db);
    // "modules/a.nix" was stored before (by a build record), without a summary.
    auto pooled = db.pool().acquire().value();
    // Same file name and diff as the member a, so the same hash, but created at 50 instead of 100.
    // The different time lets a test tell whether storing a again kept this row or replaced it.
    a_id =
        changesets::insert_change_or_ignore(*pooled, make_change("modules/a.nix", "diff a", 50), std::nullopt).value();
  }

  Database db;
  std::int64_t base = 0;
  std::int64_t a_id = 0;
  Change a = make_change("modules/a.nix", "diff a", 100);
  Change b = make_change("flake.nix", "diff b", 100);
  Change c = make_change("README", "diff c", 100);
};

TEST_F(StoredSet, StoreSharesGroupsByTrimmedTextAndGivesEveryChangeItsOwnSummary) {
  const auto clock = clock_at(5000);
  // The texts for a and b differ only in their outer white space, so they form one group; c forms
  // the second. The line break inside c's text is a carriage return and newline, which trimming
  // must leave alone.
  const std::vector<GroupedChange> items = {
      {a, "  Add vim\nInstalls vim for editing.  "},
      {b, "Add vim\nInstalls vim for editing.\n"},
      {c, "\tFix typo \r\nin readme\n"},
  };
  // The two empty optionals around base leave commit_id and commit_message NULL in the stored set;
  // 7 ends up in evolution_id.
  const auto set_id = store_whole_diff_changeset::store(db.pool(), items, std::nullopt, base, std::nullopt,
                                                        std::string("feat: add vim"), 7, clock);
  ASSERT_TRUE(set_id) << set_id.error().full_message();

  // Line breaks are spelled out as \n and \r so that each row stays on one output line. Ids show
  // the writing order: group summary 1, own summaries 2 and 3 for its members, then group 4 and
  // own summary 5. A group's title is its trimmed first line, an own summary's title is the file
  // name without its folder, and both carry the whole group text.
  EXPECT_EQ(db.sql("SELECT id || '|' || title || '|' || replace(replace(description, char(10), '\\n'), char(13), "
                   "'\\r') || '|' || status || '|' || created_at FROM change_summaries ORDER BY id;"),
            "1|Add vim|Add vim\\nInstalls vim for editing.|DONE|5000\n"
            "2|a.nix|Add vim\\nInstalls vim for editing.|DONE|5000\n"
            "3|flake.nix|Add vim\\nInstalls vim for editing.|DONE|5000\n"
            "4|Fix typo|Fix typo \\r\\nin readme|DONE|5000\n"
            "5|README|Fix typo \\r\\nin readme|DONE|5000\n");
  // The change stored before keeps its row and time and gets the new own summary.
  EXPECT_EQ(
      db.sql("SELECT id || '|' || filename || '|' || created_at || '|' || own_summary_id FROM changes ORDER BY id;"),
      fmt::format("{}|modules/a.nix|50|2\n{}|flake.nix|100|3\n{}|README|100|5\n", a_id, a_id + 1, a_id + 2));
  // Each change links to its group's summary, not to its own: a and b both point at 1, c at 4.
  EXPECT_EQ(db.sql("SELECT change_id || '|' || change_summary_id FROM group_summaries ORDER BY rowid;"),
            fmt::format("{}|1\n{}|1\n{}|4\n", a_id, a_id + 1, a_id + 2));
  // In SQL, joining text with NULL gives NULL, so the columns that may be NULL go through
  // coalesce; otherwise the whole row would come out empty.
  EXPECT_EQ(db.sql("SELECT id || '|' || coalesce(commit_id, 'NULL') || '|' || base_commit_id || '|' || "
                   "coalesce(commit_message, 'NULL') || '|' || generated_commit_message || '|' || created_at || '|' || "
                   "evolution_id FROM change_sets;"),
            fmt::format("{}|NULL|{}|NULL|feat: add vim|5000|7\n", *set_id, base));
  EXPECT_EQ(db.sql("SELECT count(*) FROM set_changes WHERE change_set_id = " + std::to_string(*set_id) + ";"), "3\n");
}

TEST_F(StoredSet, LookupRoundTripsOwnAndGroupSummaries) {
  const auto clock = clock_at(5000);
  const std::vector<GroupedChange> items = {{a, "Add vim\nwith config"}, {b, "Add vim\nwith config"}, {c, "Fix typo"}};
  const auto set_id = store_whole_diff_changeset::store(db.pool(), items, std::nullopt, base, std::nullopt,
                                                        std::nullopt, std::nullopt, clock)
                          .value();
  // Ids 1 and 4 follow from the writing order: the vim group takes 1, its two members' own
  // summaries 2 and 3, the typo group 4 and its member's own summary 5.
  const ChangeSummary vim{1, "Add vim", "Add vim\nwith config", "DONE", 5000};
  const ChangeSummary typo{4, "Fix typo", "Fix typo", "DONE", 5000};
  auto own = [](std::int64_t id, const std::string& title, const std::string& text) {
    return ChangeSummary{id, title, text, "DONE", 5000};
  };
  // Builds the change as the database should return it. The parameter is a copy, so the fixture's
  // members keep their unset ids; a is expected with time 50 from its first insertion, b and c
  // with 100.
  auto stored = [&](Change change, std::int64_t id, std::int64_t own_id, std::int64_t created) {
    change.id = id;
    change.own_summary_id = own_id;
    change.created_at = created;
    return change;
  };

  auto pooled = db.pool().acquire().value();
  const std::vector<std::string> all = {a.hash, b.hash, c.hash};
  auto found = changesets::query_change_set_for_base_with_hashes(*pooled, base, all).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->change_set,
            (sqlite_types::ChangeSet{set_id, std::nullopt, base, std::nullopt, std::nullopt, 5000, std::nullopt}));
  EXPECT_EQ(by_change_id(found->summarized_changes),
            (std::vector<sqlite_types::SummarizedChange>{
                {stored(a, a_id, 2, 50), own(2, "a.nix", "Add vim\nwith config"), vim},
                {stored(b, a_id + 1, 3, 100), own(3, "flake.nix", "Add vim\nwith config"), vim},
                {stored(c, a_id + 2, 5, 100), own(5, "README", "Fix typo"), typo},
            }));
  EXPECT_TRUE(found->missing_hashes.empty());

  // Asking without b: the vim group also covers b, so it is offered to nobody.
  const std::vector<std::string> some = {c.hash, "0000", a.hash, "0000"};
  found = changesets::query_change_set_for_base_with_hashes(*pooled, base, some).value();
  ASSERT_TRUE(found);
  // A group summary is offered only when every change it covers was asked for. The typo group
  // covers c alone and still qualifies, while a keeps just its own summary.
  EXPECT_EQ(by_change_id(found->summarized_changes),
            (std::vector<sqlite_types::SummarizedChange>{
                {stored(a, a_id, 2, 50), own(2, "a.nix", "Add vim\nwith config"), std::nullopt},
                {stored(c, a_id + 2, 5, 100), own(5, "README", "Fix typo"), typo},
            }));
  EXPECT_EQ(found->missing_hashes, (std::vector<std::string>{"0000", "0000"}));

  // A hash asked for twice gives its rows once; hashes are matched byte for
  // byte, whatever characters they hold.
  Change odd = make_change("odd.nix", "diff odd", 100);
  // Replaces the computed hash with quotes, a backslash, brackets, a comma, a non-ASCII letter and
  // a control character, so any step that passes the list of hashes on without escaping would lose
  // or split it.
  odd.hash = "q\"uo\\te [1,2] \u00e9\x01";
  ASSERT_TRUE(changesets::upsert_change(*pooled, odd, std::nullopt));
  // This set shares the base but has time 10, earlier than 5000. The query without hashes below
  // still expects the earlier stored set, although this one was inserted after it.
  ASSERT_TRUE(changesets::store_build_change_set(*pooled, std::vector<Change>{odd}, base, 10));
  // "q" is the beginning of the odd hash and must still count as missing, so a prefix is no match.
  // The two bytes after it are not valid UTF-8 and have to come back unchanged.
  const std::vector<std::string> repeated = {a.hash, odd.hash, a.hash, "q", std::string("\xff\xfe"), "[]"};
  found = changesets::query_change_set_for_base_with_hashes(*pooled, base, repeated).value();
  ASSERT_TRUE(found);
  std::vector<std::string> rows;
  for (const auto& row : found->summarized_changes) rows.push_back(row.change.hash);
  std::sort(rows.begin(), rows.end());
  // No single set holds both changes: a belongs to the stored set and the odd one to the build
  // record. Finding both shows that rows are gathered from all sets of the base, not just the one
  // returned as change_set.
  std::vector<std::string> expected_rows = {a.hash, odd.hash};
  std::sort(expected_rows.begin(), expected_rows.end());
  EXPECT_EQ(rows, expected_rows);
  EXPECT_EQ(found->missing_hashes, (std::vector<std::string>{"q", "\xff\xfe", "[]"}));

  // No hashes: the set alone.
  found = changesets::query_change_set_for_base_with_hashes(*pooled, base, {}).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->change_set.id, set_id);
  EXPECT_TRUE(found->summarized_changes.empty());
  EXPECT_TRUE(found->missing_hashes.empty());

  // Hashes of which none is stored: all missing, in order.
  const std::vector<std::string> unknown = {"x", "y"};
  found = changesets::query_change_set_for_base_with_hashes(*pooled, base, unknown).value();
  EXPECT_TRUE(found->summarized_changes.empty());
  EXPECT_EQ(found->missing_hashes, unknown);

  // Another base commit has no change set.
  EXPECT_EQ(changesets::query_change_set_for_base_with_hashes(*pooled, base_commit(db, "other"), all).value(),
            std::nullopt);
}

// The first set groups a with b at time 1000; the second holds a alone at time 2000. Asking for
// both hashes makes both groups qualify, so for a the time has to decide.
TEST_F(StoredSet, NewestQualifyingGroupWinsAndTheLatestSetIsFound) {
  const std::vector<GroupedChange> first = {{a, "Add vim"}, {b, "Add vim"}};
  const auto first_id = store_whole_diff_changeset::store(db.pool(), first, std::nullopt, base, std::nullopt,
                                                          std::nullopt, std::nullopt, clock_at(1000))
                            .value();
  const std::vector<GroupedChange> second = {{a, "Configure vim"}};
  const auto second_id = store_whole_diff_changeset::store(db.pool(), second, std::nullopt, base, std::nullopt,
                                                           std::nullopt, std::nullopt, clock_at(2000))
                             .value();

  auto pooled = db.pool().acquire().value();
  const std::vector<std::string> both = {a.hash, b.hash};
  auto found = changesets::query_change_set_for_base_with_hashes(*pooled, base, both).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->change_set.id, second_id);
  EXPECT_NE(first_id, second_id);
  // a is in both sets (one row per set); its newest qualifying group is "Configure vim".
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& row : found->summarized_changes) {
    // A change without a qualifying group would show as "-" and fail the comparison instead of
    // dereferencing an empty optional.
    seen.emplace_back(row.change.filename, row.group_summary ? row.group_summary->title : "-");
  }
  std::sort(seen.begin(), seen.end());
  // The group is chosen per change, not per set, so even the row that a has through the first set
  // shows "Configure vim". b was never stored again and keeps "Add vim".
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {"flake.nix", "Add vim"}, {"modules/a.nix", "Configure vim"}, {"modules/a.nix", "Configure vim"}}));
  // The own summary is the latest one written.
  EXPECT_EQ(found->summarized_changes.front().own_summary->description,
            found->summarized_changes.front().change.filename == "flake.nix" ? "Add vim" : "Configure vim");
}

TEST_F(StoredSet, FailedStoreLeavesNothingBehind) {
  // The trigger refuses the links between set and changes, so the store fails partway through its
  // writes rather than at the start.
  db.sql("CREATE TRIGGER refuse BEFORE INSERT ON set_changes BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  // Taken after the trigger is created, since the dump includes the schema; only then can the two
  // dumps be equal.
  const std::string before = db.sql(".dump");
  const std::vector<GroupedChange> items = {{a, "Add vim"}, {b, "Other"}};
  auto result = store_whole_diff_changeset::store(db.pool(), items, std::nullopt, base, std::nullopt, std::nullopt,
                                                  std::nullopt, clock_at(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refused by test");
  EXPECT_EQ(db.sql(".dump"), before);
  // The connection went back usable.
  db.sql("DROP TRIGGER refuse;");
  EXPECT_TRUE(store_whole_diff_changeset::store(db.pool(), items, std::nullopt, base, std::nullopt, std::nullopt,
                                                std::nullopt, clock_at(10)));
}

TEST_F(StoredSet, BuildRecordLinksEachChangeOnceAndKeepsStoredSummaries) {
  auto pooled = db.pool().acquire().value();
  ASSERT_TRUE(
      changesets::upsert_change(*pooled, a, changesets::insert_change_summary(*pooled, "t", "d", "DONE", 1).value()));
  // a appears twice but may be linked only once, and it already has summary 1, which this list
  // does not mention because the member's own_summary_id was never set.
  const std::vector<Change> changes = {a, b, a, c};
  const auto set_id = changesets::store_build_change_set(*pooled, changes, base, 777);
  ASSERT_TRUE(set_id) << set_id.error().full_message();

  auto hashes = changesets::fetch_hashes_for_changeset(*pooled, *set_id).value();
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> expected = {a.hash, b.hash, c.hash};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
  EXPECT_EQ(db.sql("SELECT coalesce(commit_id, 'NULL') || '|' || base_commit_id || '|' || coalesce(commit_message, "
                   "'NULL') || '|' || coalesce(generated_commit_message, 'NULL') || '|' || created_at || '|' || "
                   "coalesce(evolution_id, 'NULL') FROM change_sets;"),
            fmt::format("NULL|{}|NULL|NULL|777|NULL\n", base));
  // Storing a without a summary left its link to 1 in place; b and c, new here, get none.
  EXPECT_EQ(db.sql("SELECT filename || '|' || coalesce(own_summary_id, 'NULL') FROM changes ORDER BY id;"),
            "modules/a.nix|1\nflake.nix|NULL\nREADME|NULL\n");

  db.sql("CREATE TRIGGER refuse BEFORE INSERT ON set_changes BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  const std::string before = db.sql(".dump");
  const std::vector<Change> more = {make_change("new.nix", "x")};
  EXPECT_FALSE(changesets::store_build_change_set(*pooled, more, base, 778));
  EXPECT_EQ(db.sql(".dump"), before);
  // The dump reads the file through another connection and would not see uncommitted rows. Being
  // back in autocommit mode shows that the failed call ended its transaction and did not merely
  // leave it open.
  EXPECT_TRUE(pooled->autocommit());
}

}  // namespace
}  // namespace ravlin::db

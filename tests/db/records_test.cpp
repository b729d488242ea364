// Commits, evolutions and restore origins.
#include <gtest/gtest.h>

#include "db/commits.hpp"
#include "db/db_fixture.hpp"
#include "db/evolutions.hpp"
#include "db/restore_commits.hpp"

namespace ravlin::db {
namespace {

using testing::Database;

// The hash decides whether a commit is new: the second call returns the first id, and its tree,
// message and time are dropped, so "abc" still reads tree1, "first", 10.
TEST(Commits, UpsertKeepsTheFirstRow) {
  Database db;
  const auto first = commits::upsert_commit(db.pool(), "abc", "tree1", std::string("first"), 10);
  ASSERT_TRUE(first);
  const auto again = commits::upsert_commit(db.pool(), "abc", "tree2", std::string("second"), 20);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  const auto other = commits::upsert_commit(db.pool(), "def", "tree3", std::nullopt, 30);
  EXPECT_NE(other.value(), *first);

  auto row = commits::get_commit_by_hash(db.pool(), "abc").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (shared_types::Commit{*first, "abc", "tree1", "first", 10}));
  // A commit stored without a message comes back as nullopt, not as an empty string.
  EXPECT_EQ(commits::get_commit_by_hash(db.pool(), "def").value()->message, std::nullopt);
  EXPECT_EQ(commits::get_commit_by_hash(db.pool(), "nope").value(), std::nullopt);
  // Three upserts with two distinct hashes leave two rows.
  EXPECT_EQ(db.sql("SELECT count(*) FROM commits;"), "2\n");
}

// The hash holds a quote and a whole statement. It must be stored and looked up byte for byte, and
// the closing query would fail if the table had been dropped.
TEST(Commits, HashesAreDataNotSql) {
  Database db;
  const std::string hostile = "x'); DROP TABLE commits; --";
  const auto id = commits::upsert_commit(db.pool(), hostile, "t", std::nullopt, 1).value();
  EXPECT_EQ(commits::get_commit_by_hash(db.pool(), hostile).value()->id, id);
  EXPECT_EQ(db.sql("SELECT hash FROM commits;"), hostile + "\n");
}

TEST(Evolutions, UpsertReusesOnlyAnExistingRow) {
  Database db;
  const auto first = evolutions::upsert(db.pool(), std::nullopt, "main").value();
  // Reusing a row leaves its branch as it was: "other" is ignored, and the query below still shows
  // "main".
  EXPECT_EQ(evolutions::upsert(db.pool(), first, "other").value(), first);
  // No row has id 99, so a new row is inserted under an id of its own; the requested number is not
  // taken over.
  const auto fresh = evolutions::upsert(db.pool(), 99, "feature").value();
  EXPECT_NE(fresh, 99);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(db.sql("SELECT id || '|' || origin_branch || '|' || merged || '|' || builds FROM evolutions ORDER BY id;"),
            fmt::format("{}|main|0|0\n{}|feature|0|0\n", first, fresh));
}

// There is one origin per restore commit: recording "c2" for "r1" overwrites "c1" instead of
// adding a second row.
TEST(RestoreCommits, OriginIsReadBackAndReplaced) {
  Database db;
  EXPECT_EQ(restore_commits::get_origin_hash(db.pool(), "r1").value(), std::nullopt);
  ASSERT_TRUE(restore_commits::record_origin(db.pool(), "r1", "c1"));
  EXPECT_EQ(restore_commits::get_origin_hash(db.pool(), "r1").value(), "c1");
  ASSERT_TRUE(restore_commits::record_origin(db.pool(), "r1", "c2"));
  EXPECT_EQ(restore_commits::get_origin_hash(db.pool(), "r1").value(), "c2");
  EXPECT_EQ(db.sql("SELECT count(*) FROM restore_commits;"), "1\n");
}

}  // namespace
}  // namespace ravlin::db

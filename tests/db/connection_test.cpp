// Prepared statements kept by their connection: a dropped statement comes
// back reset and without bindings, statements of one text in use together
// stay apart, and nothing breaks when the schema changes or the connection
// goes first.

#include "db/connection.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace ravlin::db {
namespace {

// Statements the connection holds (in use or kept), and how many of them are
// in the middle of a run.
struct Held {
  int total = 0;
  int busy = 0;
};

Held held(const Connection& connection) {
  Held h;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.get(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.get(), s)) {
    ++h.total;
    if (sqlite3_stmt_busy(s) != 0) ++h.busy;
  }
  return h;
}

class StatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(connection.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  }
  ravlin::testing::TempDir tmp;
  Connection connection = Connection::open(tmp / "cache.db").value();
};

TEST_F(StatementCache, DroppedStatementIsTakenAgainResetAndWithoutBindings) {
  const std::string sql = "SELECT x, ?1 FROM t ORDER BY x";
  {
    auto stmt = connection.prepare(sql).value();
    ASSERT_TRUE(stmt.bind(1, std::int64_t{7}));
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.int64(1), 7);
    // Dropped in the middle of its rows.
  }
  EXPECT_EQ(held(connection).total, 1);
  EXPECT_EQ(held(connection).busy, 0);
  {
    auto again = connection.prepare(sql).value();
    ASSERT_TRUE(again.step().value());
    EXPECT_EQ(again.int64(0), 1);   // from the first row
    EXPECT_TRUE(again.is_null(1));  // the binding is gone
  }
  EXPECT_EQ(held(connection).total, 1);
}

TEST_F(StatementCache, SameTextInUseTwiceGivesTwoStatements) {
  const std::string sql = "SELECT x FROM t ORDER BY x";
  {
    auto outer = connection.prepare(sql).value();
    ASSERT_TRUE(outer.step().value());
    auto inner = connection.prepare(sql).value();
    std::vector<std::int64_t> seen;
    while (inner.step().value()) seen.push_back(inner.int64(0));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
    ASSERT_TRUE(outer.step().value());
    EXPECT_EQ(outer.int64(0), 2);
  }
  EXPECT_EQ(held(connection).total, 2);
  EXPECT_EQ(held(connection).busy, 0);
}

TEST_F(StatementCache, KeptStatementFollowsSchemaChanges) {
  const std::string sql = "SELECT * FROM t ORDER BY x";
  { ASSERT_TRUE(connection.prepare(sql).value().step().value()); }
  ASSERT_TRUE(connection.execute("ALTER TABLE t ADD COLUMN y TEXT DEFAULT 'new'"));
  auto stmt = connection.prepare(sql).value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.text(1), "new");
}

TEST_F(StatementCache, StatementMayOutliveItsConnection) {
  auto stmt = connection.prepare("SELECT x FROM t").value();
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.int64(0), 1);
  connection.close();
  EXPECT_FALSE(connection.prepare("SELECT 1"));
  // Finalized on its own when dropped (SQLite then closes the connection);
  // a leak or a second free shows under the sanitizers.
  Statement moved = std::move(stmt);
}

TEST_F(StatementCache, FailedPrepareKeepsNothing) {
  auto bad = connection.prepare("SELECT y FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such table: nowhere");
  EXPECT_EQ(held(connection).total, 0);
}

}  // namespace
}  // namespace ravlin::db

// Every statement the history database runs is found through an index: the
// statements are collected while the real operations run on a migrated file,
// then each one's plan (EXPLAIN QUERY PLAN) is checked for a scan of a whole
// table. SQLite plans without statistics here, as it does in the program
// (nothing runs ANALYZE), so the plans do not depend on how many rows exist.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "db/changesets.hpp"
#include "db/commits.hpp"
#include "db/connection.hpp"
#include "db/db_fixture.hpp"
#include "db/evolutions.hpp"
#include "db/pool.hpp"
#include "db/restore_commits.hpp"
#include "db/schema.hpp"
#include "db/store_whole_diff_changeset.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::db {
namespace {

namespace fs = std::filesystem;

// The SQL text of every statement run on any connection opened while the
// recorder is installed. SQLite calls the entry point for each new
// connection; this test process only.
class StatementRecorder {
 public:
  StatementRecorder() {
    instance() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementRecorder::on_open));
  }
  ~StatementRecorder() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementRecorder::on_open));
    instance() = nullptr;
  }
  std::set<std::string> statements() const {
    std::lock_guard lock(mu_);
    return statements_;
  }

 private:
  static StatementRecorder*& instance() {
    static StatementRecorder* current = nullptr;
    return current;
  }
  static int on_open(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementRecorder::on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (auto* self = instance(); self != nullptr && sql != nullptr) {
      std::lock_guard lock(self->mu_);
      self->statements_.insert(sql);
    }
    return 0;
  }

  mutable std::mutex mu_;
  std::set<std::string> statements_;
};

// Statements that are no query of the tables.
bool is_bookkeeping(const std::string& sql) {
  static const std::regex pattern(R"(^\s*(PRAGMA|BEGIN|COMMIT|ROLLBACK|SELECT 1$))", std::regex::icase);
  return std::regex_search(sql, pattern);
}

// The plan's lines, one per step.
std::vector<std::string> plan_of(Connection& connection, const std::string& sql) {
  auto stmt = connection.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().full_message();
  std::vector<std::string> lines;
  if (!stmt) return lines;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) break;
    lines.push_back(stmt->text(3));
  }
  return lines;
}

// The names under which the statement reads tables of the database: each
// table it names after FROM or JOIN, and the alias it gives that table.
std::set<std::string> table_names(const std::string& sql, const std::set<std::string>& tables) {
  static const std::regex pattern(R"(\b(?:FROM|JOIN)\s+(\w+)(?:\s+(?:AS\s+)?(\w+))?)", std::regex::icase);
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), pattern); it != std::sregex_iterator(); ++it) {
    if (!tables.contains((*it)[1])) continue;
    names.insert((*it)[1]);
    if ((*it)[2].matched) names.insert((*it)[2]);
  }
  return names;
}

// The whole-table scans of a plan: "SCAN t" and "SCAN t USING [COVERING]
// INDEX i" (every row of the index) of a table of the database; scans of
// rows the statement gathered itself (a table-valued function, a common
// table expression, constant rows) are not.
std::vector<std::string> full_scans(const std::vector<std::string>& plan, const std::set<std::string>& names) {
  static const std::regex scan(R"(^SCAN (\S+))");
  std::vector<std::string> found;
  for (const auto& line : plan) {
    std::smatch m;
    if (std::regex_search(line, m, scan) && names.contains(m[1])) found.push_back(line);
  }
  return found;
}

std::set<std::string> tables_of(Connection& connection) {
  auto stmt = connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table'").value();
  std::set<std::string> tables;
  while (stmt.step().value()) tables.insert(stmt.text(0));
  return tables;
}

TEST(QueryPlans, FullScanIsRecognised) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(schema::init_schema(file));
  auto connection = Connection::open(file).value();
  const auto tables = tables_of(connection);
  struct Case {
    std::string sql;
    std::size_t scans;
  };
  const Case cases[] = {
      {"SELECT id FROM changes WHERE filename = ?1", 1},
      {"SELECT c.id FROM changes AS c WHERE c.line_count > ?1", 1},
      {"SELECT count(*) FROM set_changes", 1},
      {"SELECT c.id FROM json_each(?1) a CROSS JOIN changes c ON c.hash = a.value", 0},
      {"WITH hits AS MATERIALIZED (SELECT id FROM changes WHERE hash = ?1) SELECT * FROM hits", 0},
      {"SELECT id FROM changes WHERE hash = ?1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(full_scans(plan_of(connection, c.sql), table_names(c.sql, tables)).size(), c.scans) << c.sql;
  }
}

TEST(QueryPlans, EveryStatementOfTheHistoryDatabaseUsesAnIndex) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(schema::init_schema(file));

  std::set<std::string> statements;
  {
    StatementRecorder recorder;
    auto pool = pool::build_pool(file).value();
    const auto base = commits::upsert_commit(pool, "base", "tree", std::string("first"), 1).value();
    const auto head = commits::upsert_commit(pool, "head", "tree2", std::nullopt, 2).value();
    ASSERT_TRUE(commits::upsert_commit(pool, "head", "tree2", std::nullopt, 2));
    ASSERT_TRUE(commits::get_commit_by_hash(pool, "head"));
    const auto evolution = evolutions::upsert(pool, std::nullopt, "main").value();
    ASSERT_TRUE(evolutions::upsert(pool, evolution, "main"));

    const auto a = testing::make_change("a.nix", "diff a");
    const auto b = testing::make_change("b.nix", "diff b");
    const std::vector<store_whole_diff_changeset::GroupedChange> items = {{a, "Add a\nmore"}, {b, "Add a\nmore"}};
    const auto set_id =
        store_whole_diff_changeset::store(pool, items, head, base, std::nullopt, std::nullopt, evolution).value();
    {
      auto pooled = pool.acquire().value();
      const std::vector<std::string> hashes = {a.hash, b.hash, "unknown"};
      auto found = changesets::query_change_set_for_base_with_hashes(*pooled, base, hashes).value();
      ASSERT_TRUE(found);
      EXPECT_EQ(found->summarized_changes.size(), 2u);
      ASSERT_TRUE(changesets::fetch_hashes_for_changeset(*pooled, set_id));
      const auto summary = changesets::insert_change_summary(*pooled, "t", "d", "DONE", 3).value();
      ASSERT_TRUE(changesets::upsert_change(*pooled, testing::make_change("c.nix", "diff c"), summary));
      const std::vector<shared_types::Change> built = {a, testing::make_change("d.nix", "diff d")};
      ASSERT_TRUE(changesets::store_build_change_set(*pooled, built, head, 4));
    }
    ASSERT_TRUE(restore_commits::record_origin(pool, "head", "base"));
    ASSERT_TRUE(restore_commits::get_origin_hash(pool, "head"));
    statements = recorder.statements();
  }

  auto connection = Connection::open(file).value();
  const auto tables = tables_of(connection);
  std::size_t checked = 0;
  bool saw_lookup = false;
  for (const auto& sql : statements) {
    if (is_bookkeeping(sql)) continue;
    ++checked;
    saw_lookup = saw_lookup || sql.find("group_summaries") != std::string::npos;
    const auto plan = plan_of(connection, sql);
    std::string shown;
    for (const auto& line : plan) shown += "\n  " + line;
    EXPECT_TRUE(full_scans(plan, table_names(sql, tables)).empty()) << sql << shown;
  }
  // The operations above ran the statements of every table.
  EXPECT_GE(checked, 15u);
  EXPECT_TRUE(saw_lookup);
}

}  // namespace
}  // namespace ravlin::db

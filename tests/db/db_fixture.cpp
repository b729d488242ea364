/*
 * Builds a migrated database file for each test, opens a pool on it, and supplies raw SQL access
 * and change rows with real hashes.
 */
#include "db/db_fixture.hpp"

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "db/sqlite_cli.hpp"
#include "git/file_diff.hpp"

namespace ravlin::db::testing {

namespace {
std::filesystem::path migrated(const std::filesystem::path& file) {
  auto done = schema::init_schema(file);
  EXPECT_TRUE(done) << done.error().full_message();
  return file;
}
}  // namespace

// Members are initialised in declaration order: the folder exists before the file is migrated, and
// migration is done before the pool opens it. Destruction runs in reverse.
Database::Database() : file_(migrated(dir_ / "ravlin.db")), pool_(pool::build_pool(file_).value()) {}

std::string Database::sql(const std::string& statements) const { return sqlite3(file_, statements); }

shared_types::Change make_change(const std::string& filename, const std::string& diff, std::int64_t created_at) {
  shared_types::Change change;
  change.hash = git::change_hash(filename, diff);
  change.filename = filename;
  change.diff = diff;
  change.line_count = 1;
  change.created_at = created_at;
  return change;
}

}  // namespace ravlin::db::testing

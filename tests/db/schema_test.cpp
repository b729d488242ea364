/*
 * Checks how init_schema brings a database file to the final layout, whether the file is new, of
 * another epoch, partly migrated or already current. The tests prepare a file in a temporary
 * folder of their own, mostly with the sqlite3 program, call init_schema and read the outcome back
 * through that same program rather than the library's connection. Two things steer the outcome:
 * user_version, the epoch, decides whether an existing file is kept or replaced, and the names
 * recorded in _ravlin_migrations decide which migrations still run. The expected columns and
 * indexes are shared constants, so fresh, replaced and upgraded files are held to the same layout.
 */
#include "db/schema.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "db/sqlite_cli.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"
#include "utils/files.hpp"

namespace ravlin::db::schema {
namespace {

namespace fs = std::filesystem;
using db::testing::sqlite3;

// Every column of every table: table|column|type|notnull|default|pk.
constexpr const char* kColumnsQuery =
    "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m "
    "JOIN pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' "
    "AND m.name <> '_ravlin_migrations' ORDER BY m.name, p.cid;";

// Lines follow the query's order, table name and then column position, so a column added by a
// migration needs its line in exactly that place. The default is shown as SQL text: '' is an empty
// string default, while nothing between the bars means no default. The last number is the column's
// place in the primary key, which is why set_changes ends in 1 and 2.
constexpr const char* kFinalColumns =
    "change_sets|id|INTEGER|0||1\n"
    "change_sets|commit_id|INTEGER|0||0\n"
    "change_sets|base_commit_id|INTEGER|1||0\n"
    "change_sets|commit_message|TEXT|0||0\n"
    "change_sets|generated_commit_message|TEXT|0||0\n"
    "change_sets|created_at|INTEGER|1||0\n"
    "change_sets|evolution_id|INTEGER|0||0\n"
    "change_summaries|id|INTEGER|0||1\n"
    "change_summaries|title|TEXT|1|''|0\n"
    "change_summaries|description|TEXT|1|''|0\n"
    "change_summaries|status|TEXT|1|'QUEUED'|0\n"
    "change_summaries|created_at|INTEGER|1||0\n"
    "changes|id|INTEGER|0||1\n"
    "changes|hash|TEXT|1||0\n"
    "changes|filename|TEXT|1||0\n"
    "changes|diff|TEXT|1||0\n"
    "changes|line_count|INTEGER|1||0\n"
    "changes|created_at|INTEGER|1||0\n"
    "changes|own_summary_id|INTEGER|0||0\n"
    "commits|id|INTEGER|0||1\n"
    "commits|hash|TEXT|1||0\n"
    "commits|tree_hash|TEXT|1||0\n"
    "commits|message|TEXT|0||0\n"
    "commits|created_at|INTEGER|1||0\n"
    "evolutions|id|INTEGER|0||1\n"
    "evolutions|origin_branch|TEXT|1||0\n"
    "evolutions|merged|INTEGER|1|0|0\n"
    "evolutions|builds|INTEGER|1|0|0\n"
    "group_summaries|change_id|INTEGER|1||0\n"
    "group_summaries|change_summary_id|INTEGER|1||0\n"
    "prompts|id|INTEGER|0||1\n"
    "prompts|text|TEXT|1||0\n"
    "prompts|commit_id|INTEGER|0||0\n"
    "prompts|created_at|INTEGER|1||0\n"
    "restore_commits|commit_hash|TEXT|0||1\n"
    "restore_commits|origin_hash|TEXT|1||0\n"
    "set_changes|change_set_id|INTEGER|1||1\n"
    "set_changes|change_id|INTEGER|1||2\n";

// SQLite makes indexes of its own for UNIQUE and PRIMARY KEY constraints and stores no SQL text
// for them; the NULL test leaves those out, so only indexes created by a statement are listed.
constexpr const char* kIndexesQuery =
    "SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name;";

constexpr const char* kFinalIndexes =
    "idx_change_sets_base|change_sets\n"
    "idx_change_sets_base_created|change_sets\n"
    "idx_change_sets_commit|change_sets\n"
    "idx_commits_tree_hash|commits\n"
    "idx_evolutions_origin_branch|evolutions\n"
    "idx_group_summaries_change|group_summaries\n"
    "idx_group_summaries_summary|group_summaries\n"
    "idx_prompts_commit|prompts\n"
    "idx_set_changes_change|set_changes\n";

// The columns, indexes and migration names are compared exactly, so a new migration has to be
// reflected in the constants above and in the list of names here.
TEST(Schema, FreshFileGetsTheFinalTablesIndexesAndEpoch) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(init_schema(file)) << "init";

  EXPECT_EQ(sqlite3(file, kColumnsQuery), kFinalColumns);
  EXPECT_EQ(sqlite3(file, kIndexesQuery), kFinalIndexes);
  EXPECT_EQ(sqlite3(file, "PRAGMA user_version;"), "1\n");
  EXPECT_EQ(sqlite3(file, "SELECT name FROM _ravlin_migrations ORDER BY name;"),
            "01-initial\n02-restore-commits\n03-drop-queued-summaries\n04-lookup-indexes\n");
  // The foreign keys are declared, never enforced.
  EXPECT_EQ(sqlite3(file, "INSERT INTO set_changes VALUES (7, 9); SELECT count(*) FROM set_changes;"), "1\n");
}

// A new file is built beside its real name and renamed into place whole:
// afterwards the folder holds the database alone (no build file, no
// journal), private to the user, in the rollback-journal mode a file starts
// in (the pool switches it to write-ahead logging).
TEST(Schema, NewFileAppearsWholeAndAloneUnderItsName) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(init_schema(file)) << "init";

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) names.push_back(entry.path().filename().string());
  // Comparing the whole list makes any leftover fail the test, whatever its name.
  EXPECT_EQ(names, std::vector<std::string>{"ravlin.db"});
  // The mask keeps the permission bits alone, which must then be exactly read and write for the
  // owner.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Write-ahead logging is recorded in the file itself, so a file already switched would answer
  // "wal" even on this new connection.
  EXPECT_EQ(sqlite3(file, "PRAGMA journal_mode;"), "delete\n");
  EXPECT_EQ(sqlite3(file, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM _ravlin_migrations;"), std::to_string(migrations().size()) + "\n");
}

// Where the new file cannot be built beside its name, the file is migrated in
// place and fails as that does: the error names the database, never the
// private file.
TEST(Schema, ANewFileThatCannotBeBuiltFailsUnderItsOwnName) {
  ravlin::testing::TempDir tmp;
  // The parent folder is missing, so neither the build file nor the database itself can be
  // created.
  const fs::path file = tmp / "missing-folder" / "ravlin.db";
  auto result = init_schema(file);
  ASSERT_FALSE(result);
  const std::string text = result.error().full_message();
  EXPECT_NE(text.find(file.string()), std::string::npos) << text;
  // Build files end in ".new", so this text in the message would give away the private name.
  EXPECT_EQ(text.find(".new"), std::string::npos) << text;
  // The missing folder must not be created as a side effect either.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A start that ended while it built a new database left its build file
// beside the database; the next start removes it before it builds, and only
// that: a build of another start under way now (changed since this start
// began), another account's file and other names stay.
TEST(Schema, AStartRemovesTheBuildFilesEarlierStartsLeftAndNothingElse) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  // A real half-made build: a database with the first migration only.
  const std::string left = ".ravlin.db.0123456789abcdef.new";
  sqlite3(tmp / left, "CREATE TABLE commits (id INTEGER PRIMARY KEY);");
  // Each name misses the pattern in one way: a capital hex digit, 15 digits instead of 16, text
  // after ".new", no leading dot, and another database's name.
  const std::vector<std::string> other_names = {
      ".ravlin.db.0123456789abcdeF.new",  // not a name this program makes
      ".ravlin.db.0123456789abcde.new",  ".ravlin.db.0123456789abcdef.new.keep",
      "ravlin.db.0123456789abcdef.new",  ".other.db.0123456789abcdef.new",
  };
  for (const auto& name : other_names) tmp.write(name, "x");
  // These two names fit the pattern, but one is a folder and the other a symbolic link; only
  // regular files may be removed.
  fs::create_directory(tmp / ".ravlin.db.1111111111111111.new");
  fs::create_symlink(tmp / other_names[0], tmp / ".ravlin.db.2222222222222222.new");
  // Everything is made an hour old, so that age cannot be what spares the files expected to stay.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    // Setting the time follows a symbolic link to its target, so the link is passed over; the
    // target is dated by its own entry.
    if (!entry.is_symlink()) fs::last_write_time(entry.path(), hour_ago);
  }
  // Another start, building now: changed after this start began.
  const std::string building = ".ravlin.db.fedcba9876543210.new";
  tmp.write(building, "x");
  // A time an hour ahead is later than the start of the init_schema call below, however coarse the
  // file system's clock is.
  fs::last_write_time(tmp / building, fs::file_time_type::clock::now() + std::chrono::hours(1));

  ASSERT_TRUE(init_schema(file)) << "init";
  EXPECT_FALSE(fs::exists(tmp / left));
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM _ravlin_migrations;"), std::to_string(migrations().size()) + "\n");
  for (const auto& name : other_names) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  EXPECT_TRUE(fs::is_directory(tmp / ".ravlin.db.1111111111111111.new"));
  EXPECT_TRUE(fs::is_symlink(tmp / ".ravlin.db.2222222222222222.new"));
  EXPECT_TRUE(fs::exists(tmp / building));

  // Another account's file stays; this account's goes.
  tmp.write(left, "x");
  // The file is old enough for both calls below, so the account is the only thing that differs
  // between them.
  fs::last_write_time(tmp / left, hour_ago);
  const auto now = std::chrono::system_clock::now();
  // Asking on behalf of a user id that does not own the file tests the ownership rule without
  // needing a second account.
  remove_abandoned_builds(file, ::geteuid() + 1, now);
  EXPECT_TRUE(fs::exists(tmp / left));
  remove_abandoned_builds(file, ::geteuid(), now);
  EXPECT_FALSE(fs::exists(tmp / left));
  EXPECT_TRUE(fs::exists(tmp / building));
}

TEST(Schema, ConstraintsHold) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(init_schema(file));
  // The command is run directly because the sqlite3 helper fails the test on a non-zero exit,
  // which is the result wanted here.
  auto bad = process::run([&] {
    process::Command c("sqlite3", {"-batch", file.string()});
    c.stdin_data = "INSERT INTO change_summaries (status, created_at) VALUES ('WAITING', 1);";
    return c;
  }());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->status.success());
  EXPECT_NE(bad->stderr_text.find("CHECK constraint failed"), std::string::npos) << bad->stderr_text;
  // One output line shows two things: the refused row left nothing behind, and a row given only a
  // time gets an empty title, an empty description and QUEUED, hence "||QUEUED".
  EXPECT_EQ(sqlite3(file,
                    "INSERT INTO change_summaries (created_at) VALUES (5);"
                    "SELECT title || '|' || description || '|' || status FROM change_summaries;"),
            "||QUEUED\n");
}

TEST(Schema, FileOfAnotherEpochIsReplacedWithItsSidecars) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  // A file made without setting user_version has epoch 0, which differs from the current 1.
  sqlite3(file, "CREATE TABLE commits (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO commits VALUES (1, 'old');");
  EXPECT_EQ(sqlite3(file, "PRAGMA user_version;"), "0\n");
  // The sidecars are written only after the last sqlite3 call, since opening the database could
  // make SQLite use or delete them. Left beside a replaced file, they could be taken for the new
  // database's own log or journal.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) tmp.write(std::string("ravlin.db") + suffix, "stale");

  ASSERT_TRUE(init_schema(file));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(tmp / (std::string("ravlin.db") + suffix))) << suffix;
  }
  // The old table had a row and the same name, so a count of 0 shows that the file was replaced
  // and not migrated.
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM commits;"), "0\n");
  EXPECT_EQ(sqlite3(file, "PRAGMA user_version;"), "1\n");
  EXPECT_EQ(sqlite3(file, kColumnsQuery), kFinalColumns);
}

// The epochs are compared for equality, not for order: 2 is replaced just as 0 is, and the table t
// goes with the old file.
TEST(Schema, NewerEpochIsAlsoReplaced) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  sqlite3(file, "CREATE TABLE t (x); PRAGMA user_version = 2;");
  ASSERT_TRUE(init_schema(file));
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM sqlite_master WHERE name = 't';"), "0\n");
}

TEST(Schema, CurrentFileKeepsItsRowsAndRerunChangesNothing) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(init_schema(file));
  // The time 42 is a marker: a migration recorded again would carry another time and change the
  // dump compared below.
  sqlite3(file,
          "INSERT INTO commits (hash, tree_hash, created_at) VALUES ('c1', 't1', 10);"
          "UPDATE _ravlin_migrations SET applied_at = 42;");
  const std::string before = sqlite3(file, ".dump");

  ASSERT_TRUE(init_schema(file));
  ASSERT_TRUE(init_schema(file));
  EXPECT_EQ(sqlite3(file, ".dump"), before);
  EXPECT_EQ(sqlite3(file, "SELECT hash FROM commits;"), "c1\n");
}

TEST(Schema, ACurrentFileIsNotWrittenToAgain) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  ASSERT_TRUE(init_schema(file));
  // Every write transaction moves the change counter in the file's header,
  // so equal bytes mean that nothing was written.
  const auto before = utils::read_file(file);
  ASSERT_TRUE(before);
  // The file is still in rollback-journal mode, so a write would land in the file itself and not
  // in a separate log.
  ASSERT_TRUE(init_schema(file));
  EXPECT_EQ(utils::read_file(file), before);
}

TEST(Schema, PartlyMigratedFileGetsOnlyThePendingMigrations) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  // A file of this epoch that only ran the first migration.
  ASSERT_TRUE(init_schema(file));
  // The second and third migrations are undone by hand: their records go, restore_commits is
  // dropped and queued_summaries is put back. The indexes of the fourth stay while its record
  // goes, so that migration must also succeed where its indexes already exist. The epoch remains
  // 1, which keeps the file and its row from being replaced.
  sqlite3(file,
          "DELETE FROM _ravlin_migrations WHERE name <> '01-initial'; DROP TABLE restore_commits;"
          "CREATE TABLE queued_summaries (id INTEGER PRIMARY KEY, status TEXT);"
          "CREATE INDEX idx_queued_summaries_status ON queued_summaries(status);"
          "INSERT INTO commits (hash, tree_hash, created_at) VALUES ('c1', 't1', 10);");
  ASSERT_TRUE(init_schema(file));
  EXPECT_EQ(sqlite3(file, kColumnsQuery), kFinalColumns);
  EXPECT_EQ(sqlite3(file, "SELECT hash FROM commits;"), "c1\n");
}

TEST(Schema, FileOfThePreviousSchemaUpgradesInPlace) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  // What the previous program left: the first three migrations, recorded,
  // the epoch, and history rows.
  std::string previous = "CREATE TABLE _ravlin_migrations (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);";
  // The old file is built from the real migration texts, taken in order up to the fourth, so it
  // follows them without a copy kept here. Each is recorded with the time 42 to tell it from one
  // applied later.
  for (const auto& migration : migrations()) {
    if (migration.name == "04-lookup-indexes") break;
    previous += std::string(migration.sql);
    previous += "INSERT INTO _ravlin_migrations VALUES ('" + std::string(migration.name) + "', 42);";
  }
  // Epoch 1 is essential: without it the file would count as stale and the rows would be lost. The
  // tables are empty before these inserts, so the first row of each gets id 1, which the linking
  // rows refer to.
  previous +=
      "PRAGMA user_version = 1;"
      "INSERT INTO commits (hash, tree_hash, created_at) VALUES ('c1', 't1', 10), ('c2', 't2', 11);"
      "INSERT INTO change_summaries (title, created_at) VALUES ('group', 12);"
      "INSERT INTO changes (hash, filename, diff, line_count, created_at) VALUES ('h1', 'a.nix', '+a', 1, 13);"
      "INSERT INTO group_summaries VALUES (1, 1);"
      "INSERT INTO change_sets (base_commit_id, created_at) VALUES (1, 14);"
      "INSERT INTO set_changes VALUES (1, 1);"
      "INSERT INTO restore_commits VALUES ('c2', 'c1');";
  sqlite3(file, previous);
  const std::string rows_query =
      "SELECT hash FROM commits; SELECT title FROM change_summaries; SELECT hash FROM changes;"
      "SELECT * FROM group_summaries; SELECT id, base_commit_id FROM change_sets; SELECT * FROM set_changes;"
      "SELECT * FROM restore_commits;";
  // The rows are read before the upgrade and compared as text afterwards, so a lost, changed or
  // reordered row shows up.
  const std::string rows = sqlite3(file, rows_query);
  // Confirms the starting point: the indexes checked after the upgrade are not there yet.
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_group_summaries%';"), "0\n");

  ASSERT_TRUE(init_schema(file));
  EXPECT_EQ(sqlite3(file, rows_query), rows);
  EXPECT_EQ(sqlite3(file, kColumnsQuery), kFinalColumns);
  EXPECT_EQ(sqlite3(file, kIndexesQuery), kFinalIndexes);
  EXPECT_EQ(sqlite3(file, "PRAGMA user_version;"), "1\n");
  // The comparison prints 1 for a record still holding 42 and 0 for any other time, so the first
  // three migrations were not recorded again and only the fourth was applied now.
  EXPECT_EQ(sqlite3(file, "SELECT name || '|' || (applied_at = 42) FROM _ravlin_migrations ORDER BY name;"),
            "01-initial|1\n02-restore-commits|1\n03-drop-queued-summaries|1\n04-lookup-indexes|0\n");
}

TEST(Schema, FailedMigrationLeavesNothingOfItBehind) {
  ravlin::testing::TempDir tmp;
  const fs::path file = tmp / "ravlin.db";
  // A view where a table is expected: its index cannot be created.
  sqlite3(file, "CREATE VIEW commits AS SELECT 1 AS tree_hash; PRAGMA user_version = 1;");

  // The epoch is already 1, so the file is kept and migrated, and the first migration stops at the
  // view.
  auto result = init_schema(file);
  ASSERT_FALSE(result);
  // The outer message names the step that failed; SQLite's own reason is only in the full message.
  EXPECT_EQ(result.error().message(), "database migrations failed");
  EXPECT_NE(result.error().full_message().find("views may not be indexed"), std::string::npos)
      << result.error().full_message();
  // The evolutions table belongs to the migration that failed, so its absence shows that the whole
  // migration was rolled back. The table of records itself remains, with no rows; if it were
  // missing, the next query would fail.
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM sqlite_master WHERE name = 'evolutions';"), "0\n");
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM _ravlin_migrations;"), "0\n");
}

// Replacing a stale file and creating a new one are separate steps: for an absent path this one
// succeeds and creates nothing.
TEST(Schema, MissingFileIsLeftAloneByTheStaleRule) {
  ravlin::testing::TempDir tmp;
  ASSERT_TRUE(recreate_stale_database(tmp / "absent.db"));
  EXPECT_FALSE(fs::exists(tmp / "absent.db"));
}

}  // namespace
}  // namespace ravlin::db::schema

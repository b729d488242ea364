// Start-up of the history database.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/sqlite_cli.hpp"
#include "logging/capture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::db {
namespace {

namespace fs = std::filesystem;

TEST(DbInit, MigratesRegistersThePoolOnceAndFixesThePath) {
  ravlin::testing::ScopedEnv env;
  env.unset("RAVLIN_APP_DATA_DIR");
  ravlin::testing::TempDir tmp;
  logging::LogCapture capture;

  // Without a data folder nothing is created and the path stays open.
  auto lost = platform::AppHandle::create({.folders = Result<platform::UserFolders>(fail("no home"))});
  auto failed = init(lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to resolve app data directory");
  EXPECT_EQ(lost.try_state<DbPool>(), nullptr);

  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  ASSERT_TRUE(init(app)) << "first start";
  const fs::path file = tmp / ".local/share/com.halvenbrix.ravlin/ravlin.db";
  EXPECT_EQ(get_db_path(app).value(), file);
  auto pool = app.try_state<DbPool>();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->path(), file);
  EXPECT_EQ(pool->size(), 4u);
  EXPECT_EQ(testing::sqlite3(file, "PRAGMA user_version; PRAGMA journal_mode;"), "1\nwal\n");
  EXPECT_TRUE(capture.contains("[db::init] took "));

  // A second start keeps the first pool.
  ASSERT_TRUE(init(app));
  EXPECT_EQ(app.try_state<DbPool>(), pool);
  bool noted = false;
  for (const auto& line : capture.lines()) {
    noted |= line.target == "ravlin::db" && line.level == logging::Level::Debug &&
             line.message == "DbPool was already managed";
  }
  EXPECT_TRUE(noted);

  // The path stays what the first start found; another application finds
  // its own.
  env.set("RAVLIN_APP_DATA_DIR", (tmp / "elsewhere").string());
  EXPECT_EQ(get_db_path(app).value(), file);
  auto other = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  EXPECT_EQ(get_db_path(other).value(), tmp / "elsewhere" / "ravlin.db");
}

// Prompts, tool results and summaries are the user's alone: the database
// and the files SQLite keeps beside it are 0600 in a 0700 folder, also when
// an earlier version left them readable to others.
TEST(DbInit, TheDatabaseAndItsCompanionFilesArePrivate) {
  ravlin::testing::ScopedEnv env;
  env.unset("RAVLIN_APP_DATA_DIR");
  ravlin::testing::TempDir tmp;
  const ::mode_t old_mask = ::umask(022);
  auto app = platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())});
  ASSERT_TRUE(init(app));
  const fs::path file = get_db_path(app).value();
  {
    auto conn = app.try_state<DbPool>()->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("CREATE TABLE probe (x); INSERT INTO probe VALUES (1);"));
    EXPECT_EQ(ravlin::testing::file_mode(file.parent_path()), 0700);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(ravlin::testing::file_mode(file.string() + suffix), 0600) << suffix;
    }
  }
  app.shutdown();

  // A database another version made readable to everyone.
  ravlin::testing::TempDir older;
  const fs::path data = older / "data";
  fs::create_directories(data);
  EXPECT_EQ(testing::sqlite3(data / "ravlin.db", "PRAGMA journal_mode=WAL; CREATE TABLE t (x);"), "wal\n");
  ravlin::testing::write_file(data / "ravlin.db-wal", "", 0644);
  ASSERT_EQ(ravlin::testing::file_mode(data / "ravlin.db"), 0644);
  env.set("RAVLIN_APP_DATA_DIR", data.string());
  auto later = platform::AppHandle::create({.folders = platform::UserFolders::under(older.path())});
  ASSERT_TRUE(init(later));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(ravlin::testing::file_mode(data.string() + "/ravlin.db" + suffix), 0600) << suffix;
  }
  later.shutdown();
  ::umask(old_mask);
}

}  // namespace
}  // namespace ravlin::db

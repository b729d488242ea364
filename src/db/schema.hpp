#pragma once
// The history database's schema: the epoch kept in SQLite's user_version,
// the rule that throws away a file of another epoch, and the migrations that
// build the tables.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "os/processes.hpp"
#include "utils/error.hpp"

namespace ravlin::db::schema {

// The schema epoch this program writes into `user_version`.
inline constexpr int kCurrentEpoch = 1;

struct Migration {
  std::string_view name;
  std::string_view sql;
};

// The migrations in the order they are applied ("01-initial",
// "02-restore-commits", "03-drop-queued-summaries", "04-lookup-indexes").
const std::vector<Migration>& migrations();

// The bookkeeping table in which the applied migrations are remembered by name.
inline constexpr std::string_view kMigrationsTable = "_ravlin_migrations";

// When the file exists and its user_version is not the current epoch, deletes
// it together with its write-ahead log, shared-memory index and rollback
// journal (a leftover log would otherwise be replayed into the new file).
// A missing or unreadable-metadata file is left alone.
Result<void> recreate_stale_database(const std::filesystem::path& path);

// Removes what starts of this program left beside the file when they ended
// while building a new database (see init_schema): regular files named
// ".<file name>.<16 lower-case hex digits>.new", owned by `owner` and last
// changed before `started`. A build under way now (changed since), another
// account's file and every other name are left alone; a file that cannot be
// removed is logged.
void remove_abandoned_builds(const std::filesystem::path& path, uid_t owner,
                             std::chrono::system_clock::time_point started);

// Brings the file to the current schema: what earlier starts left while they
// built the file is removed (remove_abandoned_builds, as this process's
// account, older than this call), then the stale-file rule, then every
// pending migration (each in one transaction with its bookkeeping row), then
// the epoch (when the file does not hold it yet). Uses a connection of its
// own, without the pool's pragmas. A missing file is built whole under a
// private name beside it and then renamed into place.
Result<void> init_schema(const std::filesystem::path& path);

}  // namespace ravlin::db::schema

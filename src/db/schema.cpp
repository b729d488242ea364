#include "db/schema.hpp"

#include <chrono>
#include <set>
#include <string>

#include "db/connection.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "os/processes.hpp"
#include "utils/random.hpp"

namespace ravlin::db::schema {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInitial = R"sql(
CREATE TABLE IF NOT EXISTS commits (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  tree_hash TEXT NOT NULL,
  message TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS evolutions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  origin_branch TEXT NOT NULL,
  merged INTEGER NOT NULL DEFAULT 0,
  builds INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS change_summaries (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'QUEUED' CHECK (status IN ('QUEUED', 'DONE', 'FAILED', 'CANCELLED')),
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS changes (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  diff TEXT NOT NULL,
  line_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  own_summary_id INTEGER REFERENCES change_summaries(id)
);

CREATE TABLE IF NOT EXISTS group_summaries (
  change_id INTEGER NOT NULL REFERENCES changes(id),
  change_summary_id INTEGER NOT NULL REFERENCES change_summaries(id)
);

CREATE TABLE IF NOT EXISTS change_sets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  commit_id INTEGER REFERENCES commits(id),
  base_commit_id INTEGER NOT NULL REFERENCES commits(id),
  commit_message TEXT,
  generated_commit_message TEXT,
  created_at INTEGER NOT NULL,
  evolution_id INTEGER REFERENCES evolutions(id)
);

CREATE TABLE IF NOT EXISTS set_changes (
  change_set_id INTEGER NOT NULL REFERENCES change_sets(id),
  change_id INTEGER NOT NULL REFERENCES changes(id),
  PRIMARY KEY (change_set_id, change_id)
);

CREATE TABLE IF NOT EXISTS queued_summaries (
  id INTEGER PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'QUEUED' CHECK (status IN ('QUEUED', 'DONE', 'FAILED', 'CANCELLED')),
  attempted_count INTEGER NOT NULL DEFAULT 0,
  prompt TEXT NOT NULL,
  model_response TEXT,
  group_summary_id INTEGER REFERENCES change_summaries(id),
  hash_own_summary_id_pairs TEXT,
  type TEXT NOT NULL CHECK (type IN ('NEW_SINGLE', 'NEW_GROUP', 'EVOLVED_GROUP'))
);

CREATE TABLE IF NOT EXISTS prompts (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL,
  commit_id INTEGER REFERENCES commits(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_commits_tree_hash ON commits(tree_hash);
CREATE INDEX IF NOT EXISTS idx_evolutions_origin_branch ON evolutions(origin_branch);
CREATE INDEX IF NOT EXISTS idx_prompts_commit ON prompts(commit_id);
CREATE INDEX IF NOT EXISTS idx_change_sets_commit ON change_sets(commit_id);
CREATE INDEX IF NOT EXISTS idx_change_sets_base ON change_sets(base_commit_id);
CREATE INDEX IF NOT EXISTS idx_set_changes_change ON set_changes(change_id);
CREATE INDEX IF NOT EXISTS idx_queued_summaries_status ON queued_summaries(status);
)sql";

constexpr std::string_view kRestoreCommits = R"sql(
CREATE TABLE IF NOT EXISTS restore_commits (
  commit_hash TEXT PRIMARY KEY,
  origin_hash TEXT NOT NULL
);
)sql";

constexpr std::string_view kDropQueuedSummaries = R"sql(
DROP INDEX IF EXISTS idx_queued_summaries_status;
DROP TABLE IF EXISTS queued_summaries;
)sql";

// Indexes for the change-set lookup: group memberships by change and by
// group (the table had none), and the newest change set of a base commit
// found without sorting. Tables and rows are untouched.
constexpr std::string_view kLookupIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_group_summaries_change ON group_summaries(change_id, change_summary_id);
CREATE INDEX IF NOT EXISTS idx_group_summaries_summary ON group_summaries(change_summary_id, change_id);
CREATE INDEX IF NOT EXISTS idx_change_sets_base_created ON change_sets(base_commit_id, created_at);
)sql";

Result<int> read_user_version(Connection& connection) {
  auto stmt = TRY(connection.prepare("SELECT user_version FROM pragma_user_version"));
  if (!TRY(stmt.step())) return fail("pragma_user_version returned no row");
  return static_cast<int>(stmt.int64(0));
}

Result<void> remove_if_present(const fs::path& path) {
  if (auto removed = os::unlink(path.c_str()); !removed && removed.error().code != ENOENT)
    return fail(Error::from_errno(path.string(), removed.error()));
  return {};
}

Result<void> run_migrations(Connection& connection) {
  TRY_VOID(connection.execute(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)", kMigrationsTable)));

  std::set<std::string, std::less<>> applied;
  {
    auto stmt = TRY(connection.prepare(fmt::format("SELECT name FROM {}", kMigrationsTable)));
    while (TRY(stmt.step())) applied.insert(stmt.text(0));
  }

  for (const auto& migration : migrations()) {
    if (applied.contains(migration.name)) continue;
    auto tx = TRY(Transaction::begin(connection));
    TRY_VOID(with_context(connection.execute(migration.sql), fmt::format("migration {}", migration.name)));
    auto record = TRY(connection.prepare(fmt::format(
        "INSERT INTO {} (name, applied_at) VALUES (?1, CAST(strftime('%s', 'now') AS INTEGER))", kMigrationsTable)));
    TRY_VOID(record.bind(1, migration.name));
    TRY_VOID(record.run());
    TRY_VOID(tx.commit());
    logging::debug("ravlin::db::schema", "applied migration {}", migration.name);
  }
  return {};
}

Result<void> write_epoch(Connection& connection) {
  return connection.execute(fmt::format("PRAGMA user_version = {};", kCurrentEpoch));
}

constexpr std::size_t kBuildSuffixDigits = 16;  // random_hex(8)

std::string build_file_name(const fs::path& path, std::string_view suffix) {
  return fmt::format(".{}.{}.new", path.filename().string(), suffix);
}

// ".<database file name>.<16 lower-case hex digits>.new".
bool is_build_file_name(std::string_view name, std::string_view database) {
  constexpr std::string_view kEnd = ".new";
  if (name.size() != 1 + database.size() + 1 + kBuildSuffixDigits + kEnd.size()) return false;
  if (!name.starts_with('.') || name.substr(1, database.size()) != database || name[1 + database.size()] != '.' ||
      !name.ends_with(kEnd)) {
    return false;
  }
  const std::string_view digits = name.substr(2 + database.size(), kBuildSuffixDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool before(const timespec& time, std::chrono::system_clock::time_point moment) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
  return at < moment;
}

// A database made by this start is built under a name of its own and takes
// its real name only once every migration and the epoch are in it. Nothing
// else opens the file meanwhile, so its transactions keep their journal in
// memory and do not wait for the disk (each of them would wait four times);
// the finished file is flushed once, before the rename. A start that ends
// half-way leaves no half-made database under the real name. Where this
// cannot be done (another process made the real file meanwhile, the rename
// cannot refuse to replace a file, any failure), the built file is dropped
// and the real file is migrated in place as it always was, with that way's
// errors.
Result<void> try_build_new_database(const fs::path& path) {
  const std::string suffix = TRY(utils::random_hex(8));
  const fs::path temp = path.parent_path() / build_file_name(path, suffix);
  struct Cleanup {
    const fs::path& temp;
    bool armed = true;
    ~Cleanup() {
      if (armed) (void)os::unlink(temp.c_str());  // the next start removes what is left
    }
  } cleanup{temp};
  {
    auto connection = TRY(Connection::open(temp));
    TRY_VOID(connection.execute("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;"));
    TRY_VOID(run_migrations(connection));
    TRY_VOID(write_epoch(connection));
  }
  {
    const auto fd = os::open(temp.c_str(), O_RDONLY);
    if (!fd) return fail(Error::from_errno(temp.string(), fd.error()));
    if (auto synced = os::fsync(fd->get()); !synced) return fail(Error::from_errno(temp.string(), synced.error()));
  }
  if (auto renamed = os::rename_exclusive(temp.c_str(), path.c_str()); !renamed)
    return fail(Error::from_errno(path.string(), renamed.error()));
  cleanup.armed = false;
  return {};
}

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {"01-initial", kInitial},
      {"02-restore-commits", kRestoreCommits},
      {"03-drop-queued-summaries", kDropQueuedSummaries},
      {"04-lookup-indexes", kLookupIndexes},
  };
  return list;
}

Result<void> recreate_stale_database(const fs::path& path) {
  if (!os::stat(path.c_str())) return {};

  int version = 0;
  {
    auto connection = TRY(Connection::open(path));
    version = TRY(read_user_version(connection));
  }
  if (version == kCurrentEpoch) return {};

  logging::info("ravlin::db::schema", "database {} has schema epoch {}, expected {}; recreating it", path.string(),
                version, kCurrentEpoch);
  TRY_VOID(remove_if_present(path));
  // The sidecar files belong to the old database; left behind, SQLite would
  // replay the old log into the new file.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    TRY_VOID(remove_if_present(fs::path(path.string() + suffix)));
  }
  return {};
}

void remove_abandoned_builds(const fs::path& path, uid_t owner, std::chrono::system_clock::time_point started) {
  const std::string database = path.filename().string();
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_build_file_name(name, database)) continue;
    const auto st = os::lstat(it->path().c_str());
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != owner || !before(os::modification_time(*st), started)) {
      continue;
    }
    if (auto removed = os::unlink(it->path().c_str())) {
      logging::info("ravlin::db::schema", "removed {}, left by a start that ended while it built the database",
                    it->path().string());
    } else if (removed.error().code != ENOENT) {
      logging::warn("ravlin::db::schema", "could not remove {}: {}", it->path().string(),
                    os_error_text(removed.error()));
    }
  }
}

Result<void> init_schema(const fs::path& path) {
  remove_abandoned_builds(path, os::effective_user_id(), std::chrono::system_clock::now());
  TRY_VOID(recreate_stale_database(path));
  if (const auto st = os::lstat(path.c_str()); !st && st.error().code == ENOENT) {
    // Once built, the file is found whole below: nothing is left to apply
    // and the epoch is there.
    if (auto built = try_build_new_database(path); !built) {
      logging::debug("ravlin::db::schema", "{} is migrated in place: {}", path.string(), built.error());
    }
  }
  auto connection = TRY(Connection::open(path));
  if (auto migrated = run_migrations(connection); !migrated) {
    return fail(std::move(migrated.error()).add_context("database migrations failed"));
  }
  // Written only when it differs: a write would make every start wait for
  // the disk (twice, with the checkpoint when the connection closes) to
  // store the value the file already holds.
  if (TRY(read_user_version(connection)) != kCurrentEpoch) TRY_VOID(write_epoch(connection));
  return {};
}

}  // namespace ravlin::db::schema

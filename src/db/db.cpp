/*
 * Settles the database path, brings the schema up to date and only then opens the pool, so pooled
 * connections never meet a file whose schema step failed. The path and the pool are both kept as
 * state of the application handle.
 */
#include "db/db.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "db/schema.hpp"
#include "env/env.hpp"
#include "logging/log.hpp"
#include "logging/timer.hpp"
#include "utils/panic.hpp"

namespace ravlin::db {

namespace fs = std::filesystem;

namespace {

// The application's database path, fixed by the first successful lookup.
struct DbPath {
  std::mutex mu;
  std::optional<fs::path> fixed;
};

}  // namespace

Result<fs::path> get_db_path(const platform::AppHandle& app) {
  auto path = app.state_or_emplace<DbPath>();
  // Held across the lookup so that concurrent first calls agree on one path. A failed lookup
  // leaves the field empty, and the next call tries again.
  std::lock_guard lock(path->mu);
  if (path->fixed) return *path->fixed;
  path->fixed = TRY(env::app_data_file(app, kDatabaseFileName));
  return *path->fixed;
}

Result<void> init(const platform::AppHandle& app) {
  logging::TimerGuard timer("db::init");
  const fs::path path = TRY(get_db_path(app));
  TRY_VOID(schema::init_schema(path));
  auto built = TRY(pool::build_pool(path));
  if (!app.manage(std::make_shared<DbPool>(std::move(built)))) {
    logging::debug("ravlin::db", "DbPool was already managed");
  }
  return {};
}

const DbPool& managed_pool(const platform::AppHandle& app) {
  auto pool = app.try_state<DbPool>();
  if (!pool) ravlin::panic("the history database pool is not managed");
  return *pool;
}

}  // namespace ravlin::db

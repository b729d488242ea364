#include "db/db.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "db/schema.hpp"
#include "env/env.hpp"
#include "logging/log.hpp"
#include "logging/timer.hpp"

namespace ravlin::db {

namespace fs = std::filesystem;

Result<fs::path> get_db_path(const platform::AppHandle& app) {
  static std::mutex mu;
  static std::optional<fs::path> fixed;
  std::lock_guard lock(mu);
  if (fixed) return *fixed;
  fixed = TRY(env::app_data_dir(app)) / kDatabaseFileName;
  return *fixed;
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

}  // namespace ravlin::db

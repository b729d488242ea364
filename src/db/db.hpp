#pragma once
// The history database "ravlin.db" in the application data folder: its path
// and the start-up that migrates it and registers the shared pool.

#include <filesystem>

#include "db/pool.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::db {

inline constexpr const char* kDatabaseFileName = "ravlin.db";

// "ravlin.db" in the application data folder. The first successful call
// fixes the path for the life of the application.
Result<std::filesystem::path> get_db_path(const platform::AppHandle& app);

// Start-up: migrate the file to the current schema, build the pool and
// register it as managed state. A pool already registered is kept (the new
// one is dropped). Runs to completion before any query may run.
Result<void> init(const platform::AppHandle& app);

// The pool `init` registered; asking before that is a programming error that
// stops the program ("the history database pool is not managed").
const DbPool& managed_pool(const platform::AppHandle& app);

}  // namespace ravlin::db

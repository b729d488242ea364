#pragma once
// A migrated history database in a temporary folder with its pool.

#include <filesystem>
#include <string>

#include "db/pool.hpp"
#include "shared_types/history_rows.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::db::testing {

class Database {
 public:
  Database();
  const std::filesystem::path& file() const { return file_; }
  const DbPool& pool() const { return pool_; }
  // `sqlite3` on the file.
  std::string sql(const std::string& statements) const;

 private:
  ravlin::testing::TempDir dir_;
  std::filesystem::path file_;
  DbPool pool_;
};

// A change of one file whose hash is derived from its name and diff.
shared_types::Change make_change(const std::string& filename, const std::string& diff, std::int64_t created_at = 100);

}  // namespace ravlin::db::testing

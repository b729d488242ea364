/*
 * Finds or creates an evolution row, using one pooled connection for the check, the insert and the
 * id.
 */
#include "db/evolutions.hpp"

namespace ravlin::db::evolutions {

Result<std::int64_t> upsert(const DbPool& pool, std::optional<std::int64_t> id, std::string_view origin_branch) {
  auto connection = TRY(pool.acquire());
  if (id) {
    auto exists = TRY(connection->prepare("SELECT 1 FROM evolutions WHERE id = ?1"));
    TRY_VOID(exists.bind(1, *id));
    if (TRY(exists.step())) return *id;
  }
  auto insert = TRY(connection->prepare("INSERT INTO evolutions (origin_branch, merged, builds) VALUES (?1, 0, 0)"));
  TRY_VOID(insert.bind(1, origin_branch));
  TRY_VOID(insert.run());
  // SQLite keeps this value per connection, so inserts made meanwhile through other pooled
  // connections cannot change it.
  return connection->last_insert_rowid();
}

}  // namespace ravlin::db::evolutions

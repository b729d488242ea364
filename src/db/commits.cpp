/*
 * Finds and stores commit rows by hash, each call using one pooled connection throughout. Storing
 * is a read, an insert and a second read with no transaction around them, so the conflict clause
 * and the second read settle a race between callers.
 */
#include "db/commits.hpp"

namespace ravlin::db::commits {

namespace {

Result<std::optional<std::int64_t>> find_id(Connection& connection, std::string_view hash) {
  auto stmt = TRY(connection.prepare("SELECT id FROM commits WHERE hash = ?1"));
  TRY_VOID(stmt.bind(1, hash));
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.int64(0);
}

}  // namespace

Result<std::int64_t> upsert_commit(const DbPool& pool, std::string_view hash, std::string_view tree_hash,
                                   const std::optional<std::string>& message, std::int64_t created_at) {
  auto connection = TRY(pool.acquire());
  // A known hash returns here, before any statement that needs SQLite's write lock.
  if (auto id = TRY(find_id(*connection, hash))) return *id;
  // Another caller may have stored the same hash meanwhile; its row wins.
  auto insert = TRY(
      connection->prepare("INSERT INTO commits (hash, tree_hash, message, created_at) VALUES (?1, ?2, ?3, ?4) "
                          "ON CONFLICT (hash) DO NOTHING"));
  TRY_VOID(insert.bind_all(hash, tree_hash, message, created_at));
  TRY_VOID(insert.run());
  // The id is read back by hash because an insert skipped by the conflict clause leaves
  // last_insert_rowid at an older value.
  if (auto id = TRY(find_id(*connection, hash))) return *id;
  return fail("commit {} was not stored", hash);
}

Result<std::optional<shared_types::Commit>> get_commit_by_hash(const DbPool& pool, std::string_view hash) {
  auto connection = TRY(pool.acquire());
  auto stmt = TRY(connection->prepare("SELECT id, hash, tree_hash, message, created_at FROM commits WHERE hash = ?1"));
  TRY_VOID(stmt.bind(1, hash));
  if (!TRY(stmt.step())) return std::nullopt;
  shared_types::Commit commit;
  commit.id = stmt.int64(0);
  commit.hash = stmt.text(1);
  commit.tree_hash = stmt.text(2);
  // A NULL message stays nullopt; text() would turn it into an empty string.
  commit.message = stmt.optional_text(3);
  commit.created_at = stmt.int64(4);
  return commit;
}

}  // namespace ravlin::db::commits

/*
 * Looks up and stores the origin of a restore commit, taking a pooled connection for the one
 * statement each call runs.
 */
#include "db/restore_commits.hpp"

namespace ravlin::db::restore_commits {

Result<std::optional<std::string>> get_origin_hash(const DbPool& pool, std::string_view commit_hash) {
  auto connection = TRY(pool.acquire());
  auto stmt = TRY(connection->prepare("SELECT origin_hash FROM restore_commits WHERE commit_hash = ?1"));
  TRY_VOID(stmt.bind(1, commit_hash));
  // commit_hash is the table's primary key, so at most one row matches and a single step decides.
  if (!TRY(stmt.step())) return std::nullopt;
  return stmt.text(0);
}

Result<void> record_origin(const DbPool& pool, std::string_view commit_hash, std::string_view origin_hash) {
  auto connection = TRY(pool.acquire());
  auto stmt = TRY(
      connection->prepare("INSERT OR REPLACE INTO restore_commits (commit_hash, origin_hash) VALUES (?1, ?2)"));
  TRY_VOID(stmt.bind_all(commit_hash, origin_hash));
  return stmt.run();
}

}  // namespace ravlin::db::restore_commits

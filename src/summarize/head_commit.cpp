/*
 * Turns the repository's HEAD into a commit row id, resolving the commit and its tree through git
 * before the row is written.
 */
#include "summarize/head_commit.hpp"

#include "db/commits.hpp"
#include "git/query.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize::head_commit {

Result<std::optional<std::int64_t>> store(const db::DbPool& pool, const std::filesystem::path& repo_dir,
                                          std::optional<std::int64_t> known_id, const utils::Clock& clock) {
  // A known id skips both the git lookups and the database write.
  if (known_id) return known_id;
  const auto head = git::query::get_ref_sha(repo_dir, "HEAD");
  const auto tree = git::query::get_ref_sha(repo_dir, "HEAD^{tree}");
  // Both hashes are needed for the row, so nothing is written when either is absent.
  if (!head || !tree) return std::nullopt;
  return TRY(
      db::commits::upsert_commit(pool, *head, *tree, std::nullopt, static_cast<std::int64_t>(utils::unix_now(clock))));
}

}  // namespace ravlin::summarize::head_commit

/*
 * Finds which change hashes already have stored summaries, for a given base commit or for a
 * directory's present git state. The second route reads the status, maps the head commit's hash to
 * its database row and then runs the same query as the first. A failure at any step is returned to
 * the caller.
 */
#include "summarize/find_existing.hpp"

#include <filesystem>

#include "db/changesets.hpp"
#include "db/commits.hpp"
#include "git/query.hpp"

namespace ravlin::summarize::find_existing {

namespace {

FoundSetForCurrent nothing_stored(std::span<const std::string> hashes) {
  // No set and no summaries; every requested hash is copied to the missing list.
  return FoundSetForCurrent{std::nullopt, {}, std::vector<std::string>(hashes.begin(), hashes.end())};
}

Result<FoundSetForCurrent> query(const db::DbPool& pool, std::int64_t base_commit_id,
                                 std::span<const std::string> hashes) {
  auto connection = TRY(pool.acquire());
  auto found = TRY(db::changesets::query_change_set_for_base_with_hashes(*connection, base_commit_id, hashes));
  if (!found) return nothing_stored(hashes);
  return FoundSetForCurrent{std::move(found->change_set), std::move(found->summarized_changes),
                            std::move(found->missing_hashes)};
}

}  // namespace

Result<FoundSetForCurrent> by_base_with_hashes(const db::DbPool& pool, std::int64_t base_commit_id,
                                               std::span<const std::string> hashes) {
  return query(pool, base_commit_id, hashes);
}

Result<std::vector<FoundSetForCurrent>> for_current_state(const db::DbPool& pool, std::string_view dir) {
  const auto status = TRY(git::query::status(std::filesystem::path(dir)));
  // Without a head commit there is no base to look up, so the list is empty; a head without a
  // database row gives one entry instead, with all hashes missing.
  if (!status.head_commit_hash) return std::vector<FoundSetForCurrent>{};
  std::vector<std::string> hashes;
  hashes.reserve(status.changes.size());
  for (const auto& change : status.changes) hashes.push_back(change.hash);
  const auto row = TRY(db::commits::get_commit_by_hash(pool, *status.head_commit_hash));
  if (!row) return std::vector<FoundSetForCurrent>{nothing_stored(hashes)};
  return std::vector<FoundSetForCurrent>{TRY(query(pool, row->id, hashes))};
}

}  // namespace ravlin::summarize::find_existing

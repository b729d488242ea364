/*
 * Summarises past commits in two phases. First every commit read is stored, giving a list of row
 * ids parallel to the log entries. Then each entry is compared with the one after it, stored
 * summaries are looked up, and only the uncovered changes are passed on for analysis.
 */
#include "summarize_pipeline/history.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/commits.hpp"
#include "db/db.hpp"
#include "git/file_diff.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/config_dir.hpp"
#include "summarize/find_existing.hpp"
#include "summarize/group_existing.hpp"
#include "summarize_pipeline/summarize_since.hpp"

namespace ravlin::summarize::pipelines::history {

namespace {

std::int64_t unix_now(const platform::AppHandle& app) {
  const auto since = app.clock().system_now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

Result<void> from_commit_times_number(const platform::AppHandle& app, const std::string& commit_hash,
                                      std::uint64_t number, std::stop_token stop) {
  const std::string dir = TRY(state::config_dir::get_config_dir(app));
  const db::DbPool& pool = db::managed_pool(app);
  const std::size_t limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(number, std::numeric_limits<std::size_t>::max()));
  const std::vector<shared_types::Commit> entries = TRY(git::query::log_from_commit(dir, commit_hash, limit));
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries) {
    // The ids must keep the order of the entries, because the loop below uses one index for both.
    // Storing them all first also means the parent's row exists before its child is analysed.
    ids.push_back(TRY(db::commits::upsert_commit(pool, entry.hash, entry.tree_hash, entry.message, entry.created_at)));
  }
  // The last entry has no successor to compare with. Three entries and a number of 5 give 2
  // rounds. The size test keeps the subtraction from wrapping on an empty log.
  const std::size_t count = entries.size() < 2 ? 0 : std::min<std::uint64_t>(number, entries.size() - 1);
  for (std::size_t k = 0; k < count; ++k) {
    // A stop request ends the loop between commits, and the call still returns success.
    if (stop.stop_requested()) break;
    const shared_types::Commit& commit = entries[k];
    const shared_types::Commit& parent = entries[k + 1];
    std::vector<git::FileDiff> diffs = TRY(git::query::commit_diff(dir, parent.hash, commit.hash));
    const std::int64_t now = unix_now(app);
    std::vector<shared_types::Change> changes;
    changes.reserve(diffs.size());
    for (auto& diff : diffs) changes.push_back(git::file_diff_to_change(std::move(diff), now, false));
    if (changes.empty()) continue;

    std::vector<std::string> hashes;
    hashes.reserve(changes.size());
    for (const auto& change : changes) hashes.push_back(change.hash);
    std::vector<find_existing::FoundSetForCurrent> found;
    // Stored summaries are looked up under the parent's row, the same base id that the analysis
    // below receives.
    found.push_back(TRY(find_existing::by_base_with_hashes(pool, ids[k + 1], hashes)));
    const shared_types::SemanticChangeMap map = group_existing::from_change_sets(std::move(found));
    // Nothing is missing, so this commit costs no model request.
    if (map.unsummarized_hashes.empty()) continue;
    const std::unordered_set<std::string> missing(map.unsummarized_hashes.begin(), map.unsummarized_hashes.end());
    // Only changes without a usable summary stay, so a repeated run does not ask again for those
    // already covered.
    std::erase_if(changes, [&](const shared_types::Change& change) { return !missing.contains(change.hash); });
    if (changes.empty()) continue;

    auto stored = whole_diff::analyze(app, ids[k], ids[k + 1], std::nullopt, std::move(changes), std::nullopt,
                                      commit.message, stop);
    // The error is logged and not returned, so the remaining commits still get their turn.
    if (!stored) logging::error(kLogTarget, "[history] pipeline failed for {}: {}", commit.hash, stored.error());
  }
  return {};
}

}  // namespace ravlin::summarize::pipelines::history

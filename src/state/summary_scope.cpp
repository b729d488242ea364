/*
 * Works out what has changed in the configuration repository since a base ref and looks up the
 * change sets already stored for those changes. refresh_change_map() drives the chain: it picks
 * the base, load_summary_scope() diffs against it and records the base commit, the lookup matches
 * by commit id and hashes, and the grouped result goes to the change map.
 */
#include "state/summary_scope.hpp"

#include "db/commits.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "git/file_diff.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "summarize/group_existing.hpp"
#include "utils/text.hpp"

namespace ravlin::state::summary_scope {

// Prefers the session's rollback branch, then its backup branch, skipping a recorded name that no
// longer resolves in the repository. Falls back to HEAD, also when the configuration directory is
// unavailable.
std::string active_summary_base_ref(const platform::AppHandle& app) {
  const shared_types::EvolveSession session = evolve_state::get_session(app);
  auto dir = config_dir::get_config_dir(app);
  if (!dir) return "HEAD";
  for (const auto& branch : {session.rollback_branch, session.backup_branch}) {
    if (branch && git::query::get_ref_sha(*dir, *branch)) return *branch;
  }
  return "HEAD";
}

// An empty optional means there is nothing to compare: no first commit, an unresolved base or no
// changes. Errors are kept for the directory, the diff and the database.
Result<std::optional<SummaryScope>> load_summary_scope(const platform::AppHandle& app, const std::string& base) {
  const std::string dir = TRY(config_dir::get_config_dir(app));
  const db::DbPool& pool = db::managed_pool(app);
  if (base == "HEAD" && !git::query::has_head_commit(dir)) return std::optional<SummaryScope>{};
  if (!git::query::get_ref_sha(dir, base)) return std::optional<SummaryScope>{};
  SummaryScope scope;
  for (git::FileDiff& diff : TRY(git::query::changes_since_ref(dir, base))) {
    scope.changes.push_back(git::file_diff_to_change(std::move(diff), 0, false));
  }
  // Returning here keeps a base without changes from being written to the commits table.
  if (scope.changes.empty()) return std::optional<SummaryScope>{};
  const auto commit = git::query::get_ref_sha(dir, base);
  // Git's "^{tree}" suffix resolves the commit to its tree object.
  const auto tree = git::query::get_ref_sha(dir, base + "^{tree}");
  if (!commit || !tree) return std::optional<SummaryScope>{};
  scope.base_commit_id = TRY(db::commits::upsert_commit(pool, *commit, *tree, std::nullopt,
                                                        static_cast<std::int64_t>(utils::unix_now(app.clock()))));
  // Hashes follow the order of changes, so equal indexes belong together.
  for (const auto& change : scope.changes) scope.hashes.push_back(change.hash);
  return std::optional<SummaryScope>(std::move(scope));
}

// Gives an empty list without a scope, otherwise exactly one element.
Result<std::vector<summarize::find_existing::FoundSetForCurrent>> found_change_sets_since(
    const platform::AppHandle& app, const std::string& base) {
  const db::DbPool& pool = db::managed_pool(app);
  const auto scope = TRY(load_summary_scope(app, base));
  if (!scope) return std::vector<summarize::find_existing::FoundSetForCurrent>{};
  auto found = TRY(summarize::find_existing::by_base_with_hashes(pool, scope->base_commit_id, scope->hashes));
  return std::vector<summarize::find_existing::FoundSetForCurrent>{std::move(found)};
}

void refresh_change_map(const platform::AppHandle& app) {
  auto found = found_change_sets_since(app, active_summary_base_ref(app));
  if (!found) {
    logging::warn("ravlin::state::summary_scope", "[change_map] refresh failed: {}", found.error());
    // The change map keeps its previous content on failure, whereas an empty result does go
    // through to the update.
    return;
  }
  change_map::update(app, summarize::group_existing::from_change_sets(std::move(*found)));
}

}  // namespace ravlin::state::summary_scope

/*
 * Erases the session's change, dry-runs a build, or turns uncommitted edits into an evolution. The
 * last two first make sure the configuration directory exists and stop if that fails. Adoption
 * reads the git status and the current session, writes the database row and only then replaces the
 * session, so a failed write leaves the session as it was.
 */
#include "commands/rollback.hpp"

#include "commands/helpers.hpp"
#include "db/evolutions.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "rebuild/darwin/build_check.hpp"
#include "rebuild/rollback/rollback.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/ui_prefs.hpp"

namespace ravlin::commands::rollback {

Result<shared_types::RollbackResult> rollback_erase(const platform::AppHandle& app) {
  return helpers::captured("rollback_erase", rebuild::rollback::rollback_erase(app));
}

Result<shared_types::BuildCheckResult> darwin_build_check(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "darwin_build_check";
  const std::string dir = TRY(helpers::captured(kCommand, state::config_dir::ensure_config_dir_exists(app)));
  const std::optional<std::string> host = state::ui_prefs::host_attr(app);
  if (!host) return fail(std::string(kNoHost));
  const auto output = TRY(helpers::captured(kCommand, rebuild::darwin::dry_run_build_check(dir, *host, false)));
  // Error output wins whenever there is some, even for a passing build; standard output is used
  // only when it is empty.
  return shared_types::BuildCheckResult{output.success,
                                        output.stderr_text.empty() ? output.stdout_text : output.stderr_text};
}

Result<std::int64_t> darwin_adopt_manual_changes(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "darwin_adopt_manual_changes";
  const std::string dir = TRY(helpers::captured(kCommand, state::config_dir::ensure_config_dir_exists(app)));
  auto status = TRY(helpers::captured(kCommand, ravlin::git::query::status(dir)));
  // One status supplies both the origin branch and the changes stored with the session, so the two
  // belong to the same snapshot.
  const std::string origin = status.branch.value_or("unknown");
  const auto session = state::evolve_state::get_session(app);
  const auto pool = app.try_state<db::DbPool>();
  if (!pool) return std::unexpected(helpers::capture_err(kCommand, "the history database is not open"));
  const std::int64_t id = TRY(helpers::captured(kCommand, db::evolutions::upsert(*pool, session.evolution_id, origin)));
  // Built from a fresh session rather than the old one, so only the evolution id carries over.
  shared_types::EvolveSession adopted;
  adopted.evolution_id = id;
  state::evolve_state::set_session(app, std::move(adopted), status.changes);
  logging::info(kLogTarget, "[darwin_adopt_manual_changes] evolution record created | id={}", id);
  return id;
}

}  // namespace ravlin::commands::rollback

/*
 * Starts builds and re-activations and, once they have ended, records what is now active. A start
 * command picks its input, hands the work to the rebuild service and returns without waiting for
 * the result. The two finalize functions share a path: prepare supplies the repository status and
 * the session, the build state is written from them, and the session is stored again with the
 * status's changes. That order matters, because a build state that cannot be written ends the
 * command before the session is touched.
 */
#include "commands/apply.hpp"

#include "commands/helpers.hpp"
#include "logging/log.hpp"
#include "rebuild/darwin/apply.hpp"
#include "rebuild/rollback/rollback.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/onboarding.hpp"
#include "state/rebuild_status.hpp"
#include "state/summary_scope.hpp"
#include "state/ui_prefs.hpp"
#include "system/nix/prefetch.hpp"
#include "system/nix/queries.hpp"
#include "wire/reader.hpp"

namespace ravlin::commands::apply {

namespace {

// An optional as a debug text: None, Some("text").
std::string debug_optional(const std::optional<std::string>& value) {
  // The Some wrapper keeps an absent value apart from a present one whose text happens to be None.
  if (!value) return "None";
  std::string out = "Some(";
  wire::debug_string(out, *value);
  return out + ")";
}

// None means the hosts could not be listed, while Some([]) means the listing worked and found no
// host; two hosts a and b give Some(["a", "b"]).
std::string debug_hosts(const std::optional<std::vector<std::string>>& hosts) {
  if (!hosts) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < hosts->size(); ++i) {
    if (i > 0) out += ", ";
    wire::debug_string(out, (*hosts)[i]);
  }
  return out + "])";
}

// The repository's status (stored in the git state) and the session, or
// the command's error.
Result<std::pair<shared_types::GitStatus, shared_types::EvolveSession>> prepare(const platform::AppHandle& app,
                                                                                std::string_view command) {
  // The error is captured here under the caller's command name, so callers pass it on with TRY and
  // must not capture it a second time.
  auto prepared = rebuild::finalize_apply::prepare(app);
  if (!prepared) return std::unexpected(helpers::capture_err(command, prepared.error()));
  return std::move(*prepared);
}

}  // namespace

Result<shared_types::OkResult> darwin_apply_stream_start(const platform::AppHandle& app,
                                                         const std::optional<std::string>& host_override) {
  constexpr std::string_view kCommand = "darwin_apply_stream_start";
  auto dir = state::config_dir::ensure_config_dir_exists(app);
  if (!dir) return std::unexpected(helpers::capture_err(kCommand, dir.error()));
  // Preferences that cannot be read leave the stored host unknown: building
  // the one host the flake lists instead would build what nobody chose. An
  // override chooses the host without them.
  std::optional<std::string> stored;
  if (auto prefs = state::ui_prefs::read(app)) {
    stored = prefs->host_attr;
  } else if (!host_override) {
    return std::unexpected(
        helpers::capture_err(kCommand, Error(prefs.error()).add_context(std::string(kPreferencesUnreadable))));
  }
  std::optional<std::vector<std::string>> hosts;
  // A failed listing is not an error in itself: hosts stays empty, which matters only when neither
  // an override nor a stored host decides.
  if (auto listed = system::nix::list_darwin_hosts(*dir)) hosts = std::move(*listed);
  logging::info(kLogTarget, "[apply] config_dir={}, host_override={}, stored={}, discovered={}", *dir,
                debug_optional(host_override), debug_optional(stored), debug_hosts(hosts));
  std::string host;
  // Only presence is tested, so an override that is present but empty still wins. With no
  // override, a stored "mac" beats a listing of "a" and "b"; with nothing stored either, those two
  // hosts are ambiguous and the call ends in kNoHost, while a listing of just "a" builds "a".
  if (host_override) host = *host_override;
  else if (stored) host = *stored;
  else if (hosts && hosts->size() == 1) host = hosts->front();
  else return fail(std::string(kNoHost));
  if (auto started = rebuild::darwin::apply_stream(app, *dir, host); !started)
    return std::unexpected(helpers::capture_err(kCommand, started.error()));
  return shared_types::OkResult{};
}

Result<void> finalize_apply(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "finalize_apply";
  auto [status, session] = TRY(prepare(app, kCommand));
  // This has to run before record_build, after which the build state would describe the new build
  // instead of the one it replaced. A session that carries an evolution id keeps the rollback
  // fields it came with; otherwise both are overwritten, and cleared when no earlier build is on
  // record.
  if (!session.evolution_id) {
    // The build being replaced is what a rollback of this apply returns to.
    auto previous = state::build_state::get(app);
    session.rollback_store_path = previous ? previous->ravlin_built_store_path : std::nullopt;
    session.rollback_changeset_id = previous ? previous->changeset_id : std::nullopt;
  }
  // On failure nothing further is updated: the rebuild-needed flag, the onboarding time and the
  // stored session stay as they were.
  if (!state::build_state::record_build(app, status))
    return std::unexpected(helpers::capture_err(kCommand, std::string_view("Failed to record build state")));
  state::git_state::invalidate_rebuild_needed(app);
  // Onboarding facts that cannot be read are not written to. A failed write is only logged,
  // because the build itself is already on record by now.
  if (state::onboarding::try_read(app)) {
    if (auto stamped = state::onboarding::write(app, state::onboarding::changes::record_build(app.clock())); !stamped)
      logging::warn(kFinalizeLogTarget, "Failed to record onboarding build timestamp: {}", stamped.error());
  }
  state::evolve_state::set_session(app, std::move(session), status.changes);
  return {};
}

Result<void> finalize_rollback(const platform::AppHandle& app, const std::optional<std::string>& store_path,
                               std::optional<std::int64_t> changeset_id) {
  constexpr std::string_view kCommand = "finalize_rollback";
  auto [status, session] = TRY(prepare(app, kCommand));
  // The store path and changeset id are passed on even when absent; the commit is the HEAD that
  // prepare has just found, not one remembered from the earlier build.
  if (!state::build_state::set_active_build(app, store_path, changeset_id, status.head_commit_hash))
    return std::unexpected(helpers::capture_err(kCommand, std::string_view("Failed to restore build state")));
  state::evolve_state::set_session(app, std::move(session), status.changes);
  state::summary_scope::refresh_change_map(app);
  return {};
}

Result<shared_types::OkResult> darwin_activate_store_path(const platform::AppHandle& app,
                                                          const std::string& store_path) {
  if (auto started = rebuild::darwin::activate_store_path_stream(app, store_path); !started)
    return std::unexpected(helpers::capture_err("darwin_activate_store_path", started.error()));
  return shared_types::OkResult{};
}

Result<shared_types::RebuildStatus> get_rebuild_status(const platform::AppHandle& app) {
  return state::rebuild_status::get(app);
}

// The answer is OK whatever becomes of the fetch, as the call yields no result to check here.
Result<shared_types::OkResult> darwin_rebuild_prefetch(const platform::AppHandle& app) {
  system::nix::prefetch_darwin_rebuild_stream(app);
  return shared_types::OkResult{};
}

}  // namespace ravlin::commands::apply

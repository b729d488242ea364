/*
 * Answers the setup facts, marks setup as completed, and takes it back to its beginning. Each
 * handler first reads the stored facts it depends on and refuses when they are absent. Reset then
 * works through watcher, directory, in-memory state and stored records in a fixed order, and a
 * failed write ends it with the earlier steps already done. Errors leave through failed or named,
 * which differ in whether a "command error" event is written as well.
 */
#include "orpc/onboarding.hpp"

#include <algorithm>
#include <limits>

#include "commands/config.hpp"
#include "commands/onboarding.hpp"
#include "logging/log.hpp"
#include "observable/observable.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/core.hpp"
#include "shared_types/git_status.hpp"
#include "state/evolve_state.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/rebuild_status.hpp"
#include "state/watcher.hpp"
#include "storage/legacy_kv.hpp"
#include "utils/text.hpp"

namespace ravlin::orpc::onboarding {

namespace {

// The log target of the one warning that reset writes itself.
constexpr std::string_view kCommandsOnboardingTarget = "ravlin::commands::onboarding";

// For answers without a "command error" event: only the "orpc error" line is written. The RpcError
// travels as the payload of the Error.
std::unexpected<Error> failed(std::string_view key, std::string_view text) {
  return std::unexpected<Error>(helpers::internal_err(key, text));
}
// For failures also reported under the command's name, which comes before the "orpc error" line.
std::unexpected<Error> named(std::string_view key, std::string_view name, std::string_view text) {
  return std::unexpected<Error>(helpers::internal_err_named(key, name, text));
}
std::unexpected<Error> named(std::string_view key, std::string_view name, const Error& error) {
  return std::unexpected<Error>(helpers::internal_err_named(key, name, error));
}

// True as soon as one fact is set, for instance only mac_scanned_at; reset uses it to skip a write
// that would change nothing. A new field of the state has to be added here too, or reset would
// leave it behind when it is the only one set.
bool any_fact(const shared_types::OnboardingState& s) {
  return s.completed_at || s.mac_scanned_at || s.last_build_at || s.provisional_config_dir || s.login_decided;
}

HandlerResult<shared_types::OkResult> reset(const OrpcCtx& ctx) {
  constexpr std::string_view kKey = "onboarding.reset";
  constexpr std::string_view kName = "onboarding_reset";
  const platform::AppHandle& app = ctx.app;
  // Checked before anything is changed, so a refusal during a build leaves all state as it was.
  if (state::rebuild_status::get(app).is_running) return failed(kKey, kBuildRunning);
  state::rebuild_status::reset(app);
  // Preferences and facts are both read before the watcher, the directory or the stored records
  // are touched, so a missing one stops the reset ahead of those steps. The copies also keep the
  // old paths available after the writes below.
  const auto prefs = state::preferences::try_read(app);
  if (!prefs) return named(kKey, kName, "Preferences not loaded");
  const auto facts = state::onboarding::try_read(app);
  if (!facts) return named(kKey, kName, kNotLoaded);

  // The watcher stops before the directory may be removed.
  state::watcher::stop_watching(app);
  std::optional<std::filesystem::path> config_dir;
  if (prefs->config_dir) config_dir = std::filesystem::path(*prefs->config_dir);
  // The decision needs the provisional directory, the configured one and whether a build was
  // applied; without a root in the answer nothing is cleaned up.
  if (auto root = commands::onboarding::provisional_root_to_wipe(facts->provisional_config_dir, config_dir,
                                                                 facts->last_build_at.has_value()))
    commands::config::clean_up_created(app, *root);
  commands::config::discard_pending_import(app);

  // Skipped when the application manages no GitState; otherwise the whole state is replaced by a
  // default one.
  if (auto git = observable::managed<shared_types::GitState>(app))
    git->update_if_changed([](shared_types::GitState& s) { s = shared_types::GitState{}; });
  state::evolve_state::clear(app);

  // Written before the facts are reset: if this fails, the facts still name the provisional
  // directory for another attempt.
  if (auto forgotten = state::preferences::write(app,
                                                 [](shared_types::GlobalPreferences& p) {
                                                   p.host_attr.reset();
                                                   p.config_dir.reset();
                                                   p.repo_root.reset();
                                                 });
      !forgotten)
    return named(kKey, kName, forgotten.error());
  if (any_fact(*facts)) {
    if (auto cleared = state::onboarding::write(app, state::onboarding::changes::reset()); !cleared)
      return named(kKey, kName, cleared.error());
  }
  // A failure here is only logged, and the reset still answers success.
  if (auto deleted = storage::legacy_kv::delete_legacy_key(app, "configDir"); !deleted)
    logging::warn(kCommandsOnboardingTarget, "Failed to clear legacy configDir during onboarding reset: {}",
                  deleted.error());
  return shared_types::OkResult{};
}

HandlerResult<shared_types::OnboardingState> get_state(const OrpcCtx& ctx) {
  auto facts = state::onboarding::try_read(ctx.app);
  if (!facts) return failed("onboarding.getState", kNotLoaded);
  return std::move(*facts);
}

// Needs an applied build, and may be called again: a repeated call succeeds without moving the
// completion time.
HandlerResult<shared_types::OkResult> complete(const OrpcCtx& ctx) {
  constexpr std::string_view kKey = "onboarding.complete";
  constexpr std::string_view kName = "onboarding_complete";
  const auto facts = state::onboarding::try_read(ctx.app);
  if (!facts) return named(kKey, kName, kNotLoaded);
  if (!facts->last_build_at) return failed(kKey, kNotFinished);
  // Clamped before the cast to a signed type: a clock value of 2^63 becomes 2^63 - 1 instead of a
  // negative time.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(
      utils::unix_now(ctx.app.clock()), std::uint64_t(std::numeric_limits<std::int64_t>::max())));
  if (auto written = state::onboarding::write(ctx.app,
                                              [now](shared_types::OnboardingState& s) {
                                                // The first completion wins: set at 100, it stays
                                                // 100 when a second call comes at 200.
                                                if (!s.completed_at) s.completed_at = now;
                                              });
      !written)
    return named(kKey, kName, written.error());
  return shared_types::OkResult{};
}

}  // namespace

Router routes() {
  Router r;
  r.add("reset", procedure(reset));
  r.add("getState", procedure(get_state));
  r.add("complete", procedure(complete));
  return r;
}

}  // namespace ravlin::orpc::onboarding

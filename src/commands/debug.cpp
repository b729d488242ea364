/*
 * Offers two commands that answer an error unless developer mode is on, and a helper that empties
 * one store file. Clearing works through the files first, then the state that other modules keep,
 * and stops at the first step that reports an error.
 */
#include "commands/debug.hpp"

#include "env/env.hpp"
#include "state/build_state.hpp"
#include "state/drift_notifications.hpp"
#include "state/evolve_state.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "state/rebuild_status.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/store.hpp"

namespace ravlin::commands::debug {

Result<void> clear_store_file(const platform::AppHandle& app, std::string_view file_name) {
  auto file = env::app_data_file(app, file_name);
  if (!file) return std::unexpected(file.error());
  auto store = app.store(*file);
  if (!store) return std::unexpected(store.error());
  for (const std::string& key : (*store)->keys()) (*store)->erase(key);
  auto saved = (*store)->save();
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<void> developer_send_test_notification(const platform::AppHandle& app) {
  if (!state::ui_prefs::developer_mode(app)) return fail(std::string(kNotificationRefusal));
  state::drift_notifications::maybe_notify(app, std::nullopt, true);
  return {};
}

Result<void> developer_clear_stored_state(const platform::AppHandle& app) {
  // Comes before the first change, so a refusal leaves the stored state untouched.
  if (!state::ui_prefs::developer_mode(app)) return fail(std::string(kClearRefusal));
  // There is no rollback: if the second file fails, the first is already empty, while the third
  // and the resets below are not reached.
  for (std::string_view file :
       {storage::legacy_kv::kStoreFile, state::evolve_state::kStateFile, state::build_state::kStoreFile})
    TRY_VOID(clear_store_file(app, file));
  if (auto reset = state::preferences::write(app, state::preferences::changes::reset()); !reset)
    return std::unexpected(reset.error());
  if (auto reset = state::onboarding::write(app, state::onboarding::changes::reset()); !reset)
    return std::unexpected(reset.error());
  // Reached only when every file and both writes above succeeded.
  state::evolve_state::clear(app);
  state::rebuild_status::reset(app);
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(storage::store::kPromptHistoryChanged, "[]");
  return {};
}

}  // namespace ravlin::commands::debug

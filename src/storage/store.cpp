/*
 * Turns entries of the key-value file into typed records and adds a readiness check that combines
 * a stored secret with the configured server address. An account spread over several keys counts
 * only when all of them are present. Changes to the prompt history run under the update lock,
 * which is held from the read until the change event has been emitted.
 */
#include "storage/store.hpp"

#include "env/env.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/secrets.hpp"
#include "wire/json.hpp"

namespace ravlin::storage::store {

Result<std::optional<WebAccountMeta>> get_web_account(const platform::AppHandle& app) {
  auto id = TRY(legacy_kv::get_legacy_string(app, "webAccountId"));
  auto email = TRY(legacy_kv::get_legacy_string(app, "webAccountEmail"));
  if (!id || !email) return std::optional<WebAccountMeta>{};
  return std::optional<WebAccountMeta>(WebAccountMeta{std::move(*id), std::move(*email)});
}

Result<std::optional<SyncAccountMeta>> get_sync_account(const platform::AppHandle& app) {
  auto id = TRY(legacy_kv::get_legacy_string(app, "syncAccountId"));
  auto email = TRY(legacy_kv::get_legacy_string(app, "syncAccountEmail"));
  auto key = TRY(legacy_kv::get_legacy_string(app, "syncKeyId"));
  if (!id || !email || !key) return std::optional<SyncAccountMeta>{};
  return std::optional<SyncAccountMeta>(SyncAccountMeta{std::move(*id), std::move(*email), std::move(*key)});
}

Result<void> set_sync_account(const platform::AppHandle& app, const SyncAccountMeta& account) {
  // Each call saves on its own, so a first-time write that fails before the key id is set reads
  // back as no account.
  TRY_VOID(legacy_kv::set_legacy_string(app, "syncAccountId", account.account_id));
  TRY_VOID(legacy_kv::set_legacy_string(app, "syncAccountEmail", account.email));
  return legacy_kv::set_legacy_string(app, "syncKeyId", account.key_id);
}

Result<std::optional<std::vector<std::string>>> get_cached_models(const platform::AppHandle& app,
                                                                  std::string_view provider) {
  auto models = TRY(legacy_kv::get_json<std::vector<std::string>>(app, "cachedModels_" + std::string(provider)));
  // An empty cached list is reported as no cache, so callers handle one form of absence.
  if (models && models->empty()) return std::optional<std::vector<std::string>>{};
  return models;
}

Result<std::vector<std::string>> get_prompt_history(const platform::AppHandle& app) {
  auto history = TRY(legacy_kv::get_json<std::vector<std::string>>(app, "promptHistory"));
  return history ? std::move(*history) : std::vector<std::string>{};
}

Result<void> add_to_prompt_history(const platform::AppHandle& app, const std::string& prompt) {
  // One read-change-save at a time, announced in the order saved.
  auto lock = legacy_kv::lock_for_update(app);
  std::vector<std::string> history = TRY(get_prompt_history(app));
  // Erasing before inserting moves a repeated prompt to the front instead of listing it twice:
  // adding "c" to a, b, c gives c, a, b. The resize then drops the oldest entries from the end.
  std::erase(history, prompt);
  history.insert(history.begin(), prompt);
  if (history.size() > kPromptHistoryLimit) history.resize(kPromptHistoryLimit);
  TRY_VOID(legacy_kv::set_json(app, "promptHistory", history));
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(kPromptHistoryChanged, wire::to_text(history));
  return {};
}

Result<bool> github_ready(const platform::AppHandle& app) {
  // A store error is passed on, but a missing key answers false without looking at the server
  // address.
  auto key = TRY(secrets::get_secret_pref(app, secrets::kRavlinDeviceApiKey));
  if (!key) return false;
  auto url = env::web_server_url();
  return url && !url->empty();
}

}  // namespace ravlin::storage::store

/*
 * Thin command layer over the state and storage modules: most functions pass the outcome of one
 * call through helpers::captured under the command's name, which ties a failure to the command
 * that met it. Writers answer an empty OkResult once the call has succeeded. The cached model
 * lists are written and cleared under a key built here, while reading hands the bare provider to
 * storage::store. The key check instead sends an HTTP request and reports its failure through
 * capture_err.
 */
#include "commands/ui_prefs.hpp"

#include "commands/debug.hpp"
#include "commands/helpers.hpp"
#include "http_client/client.hpp"
#include "state/preferences.hpp"
#include "state/ui_prefs.hpp"
#include "storage/legacy_kv.hpp"
#include "storage/store.hpp"
#include "utils/text.hpp"

namespace ravlin::commands::ui_prefs {

namespace {

// Shared by set_cached_models and clear_cached_models so that both reach the same entry: "openai"
// becomes "cachedModels_openai".
std::string cache_key(std::string_view provider) { return std::string(kCachedModelsPrefix) + std::string(provider); }

}  // namespace

// Preferences that are not managed are an error here and are not replaced by defaults.
Result<shared_types::GlobalPreferences> get_global_preferences(const platform::AppHandle& app) {
  auto prefs = state::preferences::try_read(app);
  if (!prefs) return fail(std::string(kPreferencesNotManaged));
  return std::move(*prefs);
}

Result<shared_types::UiPrefs> ui_get_prefs(const platform::AppHandle& app) {
  const debug::TimerGuard timer("ui_get_prefs");
  return helpers::captured("ui_get_prefs", state::ui_prefs::assemble_ui_prefs(app));
}

Result<shared_types::OkResult> ui_set_prefs(const platform::AppHandle& app, const shared_types::UiPrefsUpdate& update) {
  TRY_VOID(helpers::captured("ui_set_prefs", state::ui_prefs::apply_ui_prefs_update(app, update)));
  return shared_types::OkResult{};
}

Result<std::optional<std::vector<std::string>>> get_cached_models(const platform::AppHandle& app,
                                                                  std::string_view provider) {
  return helpers::captured("get_cached_models", storage::store::get_cached_models(app, provider));
}

Result<shared_types::OkResult> set_cached_models(const platform::AppHandle& app, std::string_view provider,
                                                 const std::vector<std::string>& models) {
  TRY_VOID(helpers::captured("set_cached_models", storage::legacy_kv::set_json(app, cache_key(provider), models)));
  return shared_types::OkResult{};
}

Result<shared_types::OkResult> clear_cached_models(const platform::AppHandle& app, std::string_view provider) {
  TRY_VOID(helpers::captured("clear_cached_models", storage::legacy_kv::delete_legacy_key(app, cache_key(provider))));
  return shared_types::OkResult{};
}

Result<std::vector<std::string>> get_prompt_history(const platform::AppHandle& app) {
  return helpers::captured("get_prompt_history", storage::store::get_prompt_history(app));
}

Result<shared_types::OkResult> add_to_prompt_history(const platform::AppHandle& app, const std::string& prompt) {
  TRY_VOID(helpers::captured("add_to_prompt_history", storage::store::add_to_prompt_history(app, prompt)));
  return shared_types::OkResult{};
}

Result<bool> verify_openai_api_key(std::string_view api_key, const OpenAiApi& api, std::stop_token stop) {
  const std::string_view key = utils::trim_unicode(api_key);
  if (key.empty()) return false;
  auto request = http_client::Request::get(api.base + "/models");
  request.headers.add("Authorization", fmt::format("Bearer {}", key));
  // The token travels with the request, so that stopping the command can also stop the call.
  request.stop = std::move(stop);
  // Only the status matters; the listing itself is not read.
  auto response = http_client::logged().open(std::move(request));
  if (!response) return std::unexpected(helpers::capture_err("verify_openai_api_key", response.error()));
  // A response counts as an answer whatever its status, so a refusal such as 401 gives false and
  // not an error.
  return response->is_success();
}

}  // namespace ravlin::commands::ui_prefs

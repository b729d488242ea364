#pragma once
// The settings screen, the model pickers and the prompt box: preferences as
// stored and as the settings screen sees them, the per-provider lists of
// model names last fetched, the prompt history, and the OpenAI key check.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/core.hpp"
#include "shared_types/prefs.hpp"
#include "storage/secrets.hpp"

namespace ravlin::commands::ui_prefs {

inline constexpr std::string_view kCachedModelsPrefix = "cachedModels_";
inline constexpr std::string_view kPreferencesNotManaged = "GlobalPreferences observable is not managed";

// Where OpenAI's API is reached (its versioned root); tests point it at a
// loopback server through the application's managed state.
struct OpenAiApi {
  std::string base{storage::secrets::kOpenaiApiBase};
};

// `get_global_preferences`.
Result<shared_types::GlobalPreferences> get_global_preferences(const platform::AppHandle& app);

// `ui_get_prefs`: the assembled view, timed under "ui_get_prefs".
Result<shared_types::UiPrefs> ui_get_prefs(const platform::AppHandle& app);

// `ui_set_prefs`: preferences, onboarding facts, agent limits, then API keys;
// the first failure stops it, earlier groups stay applied.
Result<shared_types::OkResult> ui_set_prefs(const platform::AppHandle& app, const shared_types::UiPrefsUpdate& update);

// `get_cached_models`: nothing when absent, of the wrong shape or empty.
Result<std::optional<std::vector<std::string>>> get_cached_models(const platform::AppHandle& app,
                                                                  std::string_view provider);
// `set_cached_models`: replaces the provider's list (the key is used as given).
Result<shared_types::OkResult> set_cached_models(const platform::AppHandle& app, std::string_view provider,
                                                 const std::vector<std::string>& models);
// `clear_cached_models`.
Result<shared_types::OkResult> clear_cached_models(const platform::AppHandle& app, std::string_view provider);

// `get_prompt_history`: newest first.
Result<std::vector<std::string>> get_prompt_history(const platform::AppHandle& app);
// `add_to_prompt_history`: the prompt first, as given; at most 20 distinct.
Result<shared_types::OkResult> add_to_prompt_history(const platform::AppHandle& app, const std::string& prompt);

// `verify_openai_api_key`: whether OpenAI lists its models for the key
// (trimmed). A blank key is false without a request; a refused key is false;
// no answer at all is the client's error.
Result<bool> verify_openai_api_key(std::string_view api_key, const OpenAiApi& api = {}, std::stop_token stop = {});

}  // namespace ravlin::commands::ui_prefs

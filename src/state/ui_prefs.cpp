/*
 * Gives the rest of the program typed access to the managed preferences record, and collects or
 * distributes what the settings screen edits. A getter takes one snapshot through read and runs a
 * small picker over it; a setter changes the record inside preferences::write, so no copy is kept
 * here that could go stale. assemble_ui_prefs merges preferences, agent limits and provider keys
 * into one view, and apply_ui_prefs_update goes the other way, one store after another. The
 * getters turn a missing record into an empty value, while the setters hand the failure to the
 * caller.
 */
#include "state/ui_prefs.hpp"

#include "state/agent_limits.hpp"
#include "state/onboarding.hpp"
#include "state/preferences.hpp"
#include "storage/secrets.hpp"
#include "utils/text.hpp"

namespace ravlin::state::ui_prefs {

namespace {

using shared_types::GlobalPreferences;

// One preference, or its not-registered value.
template <typename F>
auto read(const platform::AppHandle& app, F&& pick) -> decltype(pick(std::declval<const GlobalPreferences&>())) {
  // The call with one argument resolves to the exported read below: this template also needs a
  // picker, so it cannot match and does not call itself.
  auto prefs = ui_prefs::read(app);
  // Empty braces build the picker's own return type, so a missing record becomes none for an
  // optional getter and false for a bool one.
  if (!prefs) return {};
  return pick(*prefs);
}

// Follows the chosen provider into the map of models by provider. With provider "a" and a map
// holding only "b", the result is none, not the model of "b".
std::optional<std::string> model_of(const std::optional<std::string>& provider, const shared_types::ModelMap& models) {
  if (!provider) return std::nullopt;
  auto it = models.find(*provider);
  if (it == models.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Result<GlobalPreferences> read(const platform::AppHandle& app) {
  auto prefs = preferences::try_read(app);
  if (!prefs) return fail("GlobalPreferences observable is not managed");
  return std::move(*prefs);
}

std::optional<std::string> evolve_provider(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.evolve_provider; });
}
std::optional<std::string> evolve_model(const platform::AppHandle& app) {
  // Provider and map come from the same snapshot, so a provider change made meanwhile cannot pair
  // one provider with another's model.
  return read(app, [](const GlobalPreferences& p) { return model_of(p.evolve_provider, p.evolve_models); });
}
std::optional<std::string> summary_provider(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.summary_provider; });
}
std::optional<std::string> summary_model(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return model_of(p.summary_provider, p.summary_models); });
}
std::optional<std::string> ollama_api_base_url(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.ollama_api_base_url; });
}
std::optional<std::string> openai_compatible_api_base_url(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.openai_compatible_api_base_url; });
}
std::optional<std::string> host_attr(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.host_attr; });
}
bool developer_mode(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.developer_mode; });
}
bool send_diagnostics(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.send_diagnostics; });
}
bool auto_format_nix_files(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.auto_format_nix_files; });
}
bool experimental_spinning_mascot(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.experimental_spinning_mascot; });
}
bool experimental_streaming_evolve(const platform::AppHandle& app) {
  return read(app, [](const GlobalPreferences& p) { return p.experimental_streaming_evolve; });
}

Result<void> set_host_attr(const platform::AppHandle& app, const std::string& host) {
  // Trimmed once, before the write begins: "  mac " is stored as "mac", and a text of blanks only
  // unsets the attribute.
  auto trimmed = utils::non_empty_trimmed_string(host);
  return preferences::write(app, [&](GlobalPreferences& p) { p.host_attr = trimmed; });
}
Result<void> set_evolve_provider(const platform::AppHandle& app, const std::string& provider) {
  return preferences::write(app, [&](GlobalPreferences& p) { p.evolve_provider = provider; });
}
Result<void> set_summary_provider(const platform::AppHandle& app, const std::string& provider) {
  return preferences::write(app, [&](GlobalPreferences& p) { p.summary_provider = provider; });
}
Result<void> set_ollama_api_base_url(const platform::AppHandle& app, const std::string& url) {
  return preferences::write(app, [&](GlobalPreferences& p) { p.ollama_api_base_url = url; });
}
Result<void> set_evolve_model(const platform::AppHandle& app, const std::string& model) {
  // Only the model is passed, so the provider it belongs to is the one in the record at the moment
  // of the write, not one the caller read earlier.
  return preferences::write(app, [&](GlobalPreferences& p) { p.set_evolve_model(model); });
}
Result<void> set_summary_model(const platform::AppHandle& app, const std::string& model) {
  return preferences::write(app, [&](GlobalPreferences& p) { p.set_summary_model(model); });
}

Result<shared_types::UiPrefs> assemble_ui_prefs(const platform::AppHandle& app) {
  // Preferences or limits that are not managed are replaced by default records, so the settings
  // screen can still be filled.
  const GlobalPreferences prefs = preferences::try_read(app).value_or(GlobalPreferences{});
  const agent_limits::UserPreferences limits = agent_limits::try_read(app).value_or(agent_limits::UserPreferences{});
  shared_types::UiPrefs view = prefs.to_ui_prefs_base();
  // TRY returns at the first key that cannot be read, so the caller gets either a complete view or
  // an error, never a view with some keys silently absent.
  view.openrouter_api_key = TRY(storage::secrets::get_effective_openrouter_api_key(app));
  view.openai_api_key = TRY(storage::secrets::get_effective_openai_api_key(app));
  view.openai_compatible_api_key = TRY(storage::secrets::get_effective_openai_compatible_api_key(app));
  view.max_iterations = limits.max_iterations;
  view.max_token_budget = limits.max_token_budget;
  view.max_build_attempts = limits.max_build_attempts;
  view.max_output_tokens = limits.max_output_tokens;
  return view;
}

Result<void> apply_ui_prefs_update(const platform::AppHandle& app, const shared_types::UiPrefsUpdate& update) {
  // Each store finishes (its subscribers included) before the next begins,
  // so no two observables' locks are ever held together.
  if (preferences::try_read(app)) {
    // The check before the write makes unmanaged preferences a skipped step. Without it the
    // write's error would end the update here, and the limits and keys below would not be stored.
    TRY_VOID(preferences::write(app, [&](GlobalPreferences& p) { p.apply_ui_update(update); }));
  }

  // Onboarding is written only when the update carries one of its facts and its state is managed;
  // otherwise the step is skipped without an error.
  if ((update.onboarding_mac_scanned_at || update.onboarding_login_decided) && onboarding::try_read(app)) {
    TRY_VOID(onboarding::write(app, [&](shared_types::OnboardingState& s) {
      // The test is for presence, not for the value inside, and a fact the update leaves out keeps
      // its stored value.
      if (update.onboarding_mac_scanned_at) s.mac_scanned_at = *update.onboarding_mac_scanned_at;
      if (update.onboarding_login_decided) s.login_decided = *update.onboarding_login_decided;
    }));
  }

  // One limit is enough to trigger the write, and all four fields are passed on as they came,
  // absent ones included. Unlike the two steps above there is no check that the store is managed,
  // so a failure here ends the update before any key is written.
  if (update.max_iterations || update.max_token_budget || update.max_build_attempts || update.max_output_tokens) {
    TRY_VOID(agent_limits::write(app, agent_limits::Update{update.max_iterations, update.max_token_budget,
                                                           update.max_build_attempts, update.max_output_tokens}));
  }

  // An absent key leaves the stored secret alone. A key that is present goes to the secret store
  // as given, even when it is an empty text. The keys are written one by one, so a failure on the
  // second leaves the first one changed.
  if (update.openrouter_api_key) {
    TRY_VOID(storage::secrets::set_secret_pref(app, storage::secrets::kOpenrouterApiKey, *update.openrouter_api_key));
  }
  if (update.openai_api_key) {
    TRY_VOID(storage::secrets::set_secret_pref(app, storage::secrets::kOpenaiApiKey, *update.openai_api_key));
  }
  if (update.openai_compatible_api_key) {
    TRY_VOID(storage::secrets::set_secret_pref(app, storage::secrets::kOpenaiCompatibleApiKey,
                                               *update.openai_compatible_api_key));
  }
  return {};
}

}  // namespace ravlin::state::ui_prefs

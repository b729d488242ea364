/*
 * Chooses and builds the client for summaries. create_provider settles the provider key and the
 * model, preferring stored preferences to environment settings, then walks through the known keys
 * and ends at OpenRouter for whatever is left. A missing key, or the key "openai", first goes
 * through a check of which API keys exist, which may send the request to OpenRouter instead. The
 * order matters: the later branches dereference the provider key, which that first block
 * guarantees to be set.
 */
#include "ai/providers/factory.hpp"

#include "ai/cli.hpp"
#include "ai/defaults.hpp"
#include "ai/providers/cli.hpp"
#include "env/env.hpp"
#include "logging/log.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "utils/text.hpp"

namespace ravlin::ai::providers {

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers";

std::optional<std::string> trimmed(std::string_view text) { return env::non_empty(text); }

struct KeyPresence {
  bool openai = false;
  bool openrouter = false;
};

// Says which keys exist without handing them out. Both are looked up, so a read error for either
// one fails the whole check.
Result<KeyPresence> key_presence(const platform::AppHandle* app) {
  if (!app) return KeyPresence{env::openai_api_key().has_value(), env::openrouter_api_key().has_value()};
  const auto openai = TRY(storage::secrets::get_effective_openai_provider_credential(*app));
  const auto openrouter = TRY(storage::secrets::get_effective_openrouter_provider_credential(*app));
  return KeyPresence{openai.api_key.has_value(), openrouter.api_key.has_value()};
}

using Shared = std::shared_ptr<ChatCompletionProvider>;

Result<Shared> openrouter_client(const platform::AppHandle* app, const std::optional<std::string>& model,
                                 bool slug_rule, const FactoryOptions& options) {
  const std::string& fallback = defaults::get().providers.openrouter.summary_model;
  // With slug_rule a model without "/" gives way to the default: "gpt-4o" is replaced,
  // "openai/gpt-4o" is kept. Without the rule a given model is used as it stands.
  std::string chosen = slug_rule ? openrouter_model_slug_or_default(model, fallback) : model.value_or(fallback);
  storage::secrets::ProviderCredential credential{env::openrouter_api_key(),
                                                  std::string(storage::secrets::kOpenrouterApiBase)};
  // With an application handle the stored credential replaces the environment's key and base URL
  // together, so a key is not paired with the other source's address.
  if (app) credential = TRY(storage::secrets::get_effective_openrouter_provider_credential(*app));
  if (!credential.api_key) return fail("No OpenRouter API key found. Please add your API key in Settings to get started.");
  const std::string base = options.openrouter_api_base.value_or(credential.base_url);
  return Shared(std::make_shared<openai::OpenAIClient>(std::move(*credential.api_key), base, std::move(chosen),
                                                       options.openai));
}

Result<Shared> openai_client(const platform::AppHandle* app, const std::optional<std::string>& model,
                             const FactoryOptions& options) {
  std::string chosen = model.value_or(defaults::get().providers.openai.summary_model);
  storage::secrets::ProviderCredential credential{env::openai_api_key(), std::string(storage::secrets::kOpenaiApiBase)};
  if (app) credential = TRY(storage::secrets::get_effective_openai_provider_credential(*app));
  if (!credential.api_key) return fail("No OpenAI API key found. Please add your API key in Settings to get started.");
  // OpenAI's own API takes the bare model name, so the seven characters of the vendor prefix go:
  // "openai/gpt-4o" becomes "gpt-4o".
  if (chosen.size() > 6 && chosen.starts_with("openai/")) chosen.erase(0, 7);
  const std::string base = options.openai_api_base.value_or(credential.base_url);
  return Shared(std::make_shared<openai::OpenAIClient>(std::move(*credential.api_key), base, std::move(chosen),
                                                       options.openai));
}

}  // namespace

std::string ravlin_llm_api_base(std::string_view web_server_url) {
  while (web_server_url.ends_with('/')) web_server_url.remove_suffix(1);
  return std::string(web_server_url) + "/api/llm/v1";
}

Result<std::string> require_local_model(std::string_view label, const std::optional<std::string>& stored_model) {
  if (stored_model) {
    // A stored model that trims to nothing is treated like none and falls through to the
    // environment.
    if (auto model = trimmed(*stored_model)) return *model;
  }
  if (auto model = env::default_summary_model()) return *model;
  return fail("No {} model configured. Please select a model in Settings or set {}.", label, "SUMMARY_MODEL");
}

std::string resolve_legacy_openai_provider(std::string_view provider, const std::optional<std::string>& model,
                                           bool has_openai_key, bool has_openrouter_key) {
  const bool slug = model && utils::trim_unicode(*model).find('/') != std::string_view::npos;
  // With both keys, "openai/gpt-4o" goes to OpenRouter and "gpt-4o" stays with OpenAI. With just
  // an OpenRouter key both go to OpenRouter, and without one the provider never changes.
  if (provider == "openai" && has_openrouter_key && (slug || !has_openai_key)) return "openrouter";
  return std::string(provider);
}

std::string openrouter_model_slug_or_default(const std::optional<std::string>& model, std::string_view default_model) {
  if (model && utils::trim_unicode(*model).find('/') != std::string_view::npos) return *model;
  return std::string(default_model);
}

std::string resolve_unconfigured_openai_compatible_provider(const std::optional<std::string>& provider,
                                                            bool has_openai_key, bool has_openrouter_key) {
  if (provider) return *provider;
  // With both keys or with neither the answer is "openrouter". create_provider applies the same
  // rule when no provider is set.
  return has_openai_key && !has_openrouter_key ? "openai" : "openrouter";
}

Result<std::shared_ptr<ChatCompletionProvider>> create_provider(const platform::AppHandle* app,
                                                                const FactoryOptions& options) {
  const env::RavlinEnvSettings settings = env::settings_from_app(app);

  std::optional<std::string> key;
  if (app) key = state::ui_prefs::summary_provider(*app);
  // Only an absent key falls back to the environment. A stored key is not trimmed, so a stored
  // empty one stays and ends at OpenRouter.
  if (!key) key = trimmed(settings.default_summary_provider);

  std::optional<std::string> stored_model = app ? state::ui_prefs::summary_model(*app) : std::nullopt;
  // Unlike the provider key, a stored model that is blank does give way to the environment
  // setting.
  std::optional<std::string> model = stored_model ? trimmed(*stored_model) : std::nullopt;
  if (!model) model = trimmed(settings.default_summary_model);

  // The API keys are looked up just for these two cases, so an unreadable secret does not stop,
  // say, Ollama from being chosen.
  if (!key || *key == "openai") {
    const KeyPresence keys = TRY(key_presence(app));
    if (!key) {
      if (keys.openrouter || !keys.openai) return openrouter_client(app, model, false, options);
      key = "openai";
    }
    // The slug rule is on here because the model was chosen for OpenAI, and a bare name such as
    // "gpt-4o" is not in OpenRouter's vendor/model form.
    if (resolve_legacy_openai_provider(*key, model, keys.openai, keys.openrouter) == "openrouter") {
      logging::info(kTarget, "Using OpenRouter for legacy OpenAI summary provider compatibility");
      return openrouter_client(app, model, true, options);
    }
  }

  if (const auto tool = ai::cli::tool_for_key(*key)) {
    // Without a model the provider key stands in for it, for example "claude".
    return Shared(std::make_shared<providers::cli::CliCompletionClient>(*tool, model.value_or(*key), options.cli_timeout));
  }
  if (*key == "ollama") {
    std::string chosen = TRY(require_local_model("Ollama", model));
    std::optional<std::string> base = app ? state::ui_prefs::ollama_api_base_url(*app) : std::nullopt;
    // The server address comes from the preference, then the environment, then the local default
    // in the options.
    if (!base) base = trimmed(settings.ollama_api_base);
    return Shared(std::make_shared<ollama::OllamaClient>(base.value_or(options.local_ollama_base), std::move(chosen),
                                                         options.ollama));
  }
  if (*key == "ravlin") {
    // The device key lives in the application's secret store, so the handle has to be checked
    // before it is dereferenced below.
    if (!app) return fail("The ravlin hosted provider requires the desktop app context.");
    auto device_key = TRY(storage::secrets::get_secret_pref(*app, storage::secrets::kRavlinDeviceApiKey));
    if (!device_key) return fail("Sign in to ravlin hosted inference first.");
    const std::string base = ravlin_llm_api_base(TRY(env::web_server_url()));
    return Shared(std::make_shared<openai::OpenAIClient>(
        std::move(*device_key), base, model.value_or(defaults::get().providers.ravlin.summary_model), options.openai));
  }
  if (*key == "openai") return openai_client(app, model, options);
  if (*key == "openai_compatible") {
    if (!model) return fail(require_local_model("OpenAI-compatible", std::nullopt).error());
    std::optional<std::string> base = app ? state::ui_prefs::openai_compatible_api_base_url(*app) : std::nullopt;
    if (!base) base = trimmed(settings.openai_compatible_api_base);
    if (!base) return fail("No OpenAI-compatible base URL configured. Please set it in Settings.");
    std::optional<std::string> api_key;
    if (app) api_key = TRY(storage::secrets::get_effective_openai_compatible_api_key(*app));
    // A key is optional for such servers; the client is given the text "none" when there is none.
    return Shared(
        std::make_shared<openai::OpenAIClient>(api_key.value_or("none"), *base, std::move(*model), options.openai));
  }
  // Reached by "openrouter" and by keys that match no branch above; the model is sent as
  // configured, with or without a "/".
  return openrouter_client(app, model, false, options);
}

}  // namespace ravlin::ai::providers

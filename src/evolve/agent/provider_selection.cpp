/*
 * Settles a run's model provider in two steps that share a ProviderChoice: choose_provider fixes
 * the key, the model and the legacy flag, then build_provider turns them into the provider object.
 * Keys and models come from the stored preferences first and the environment settings second; the
 * stored credentials influence the key only where it is missing or is "openai". build_provider
 * reads the credentials again for the branch it takes, and each hosted branch returns an error
 * when its key is missing.
 */
#include "evolve/agent/provider_selection.hpp"

#include <algorithm>

#include "ai/cli.hpp"
#include "ai/defaults.hpp"
#include "ai/model_capabilities.hpp"
#include "ai/providers/factory.hpp"
#include "env/env.hpp"
#include "evolve/providers/cli.hpp"
#include "evolve/providers/ollama.hpp"
#include "evolve/providers/openai.hpp"
#include "logging/log.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"

namespace ravlin::evolve::agent::provider_selection {

namespace {

constexpr std::string_view kTarget = "ravlin::evolve";

struct Credentials {
  bool openai = false;
  bool openrouter = false;
};

Result<Credentials> credentials(const platform::AppHandle& app) {
  const auto openai = TRY(storage::secrets::get_effective_openai_provider_credential(app));
  const auto openrouter = TRY(storage::secrets::get_effective_openrouter_provider_credential(app));
  return Credentials{openai.api_key.has_value(), openrouter.api_key.has_value()};
}

std::shared_ptr<providers::AiProvider> openai_compatible(std::string key, std::string_view base_url, std::string model,
                                                         std::uint32_t max_output_tokens) {
  return std::make_shared<providers::openai::OpenAIProvider>(std::move(key), base_url, std::move(model),
                                                             max_output_tokens);
}

}  // namespace

Result<ProviderChoice> choose_provider(const platform::AppHandle& app, const env::config::RavlinEnvSettings& settings) {
  ProviderChoice choice;
  std::optional<std::string> key = state::ui_prefs::evolve_provider(app);
  if (!key) key = env::non_empty(settings.default_evolve_provider);
  choice.stored = state::ui_prefs::evolve_model(app);
  // A stored model that is blank counts as none, so the environment's model takes over;
  // choice.stored keeps the raw text for require_local_model.
  choice.model = choice.stored ? env::non_empty(*choice.stored) : std::nullopt;
  if (!choice.model) choice.model = env::non_empty(settings.default_evolve_model);

  // With no provider named anywhere, the credentials pick between OpenAI and OpenRouter. The early
  // return leaves legacy false, so a model is later passed to OpenRouter as written, without the
  // slug conversion.
  if (!key) {
    const Credentials have = TRY(credentials(app));
    choice.key = ai::providers::resolve_unconfigured_openai_compatible_provider(std::nullopt, have.openai,
                                                                                have.openrouter);
    if (choice.key == "openai") {
      logging::info(kTarget, "Using OpenAI evolve provider because only an OpenAI credential is configured");
    }
    return choice;
  }
  choice.key = *key;
  // Only the key "openai" is open to a change: the resolver may turn it into "openrouter", and
  // legacy then tells build_provider to convert the model name to an OpenRouter slug. If it stays
  // "openai", legacy stays false.
  if (choice.key == "openai") {
    const Credentials have = TRY(credentials(app));
    choice.key = ai::providers::resolve_legacy_openai_provider(choice.key, choice.model, have.openai, have.openrouter);
    if (choice.key == "openrouter") {
      logging::info(kTarget, "Using OpenRouter for legacy OpenAI evolve provider compatibility");
      choice.legacy = true;
    }
  }
  return choice;
}

Result<std::string> require_local_model(std::string_view label, std::string_view variable,
                                        const std::optional<std::string>& stored_model) {
  if (stored_model) {
    if (auto model = env::non_empty(*stored_model)) return *model;
  }
  // The variable argument only fills the error text; the fallback is read through
  // env::default_evolve_model(), not from a settings object.
  if (auto model = env::default_evolve_model()) return *model;
  return fail("No {} model configured. Please select a model in Settings or set {}.", label, variable);
}

Result<std::shared_ptr<providers::AiProvider>> build_provider(const platform::AppHandle& app,
                                                             const ProviderChoice& choice,
                                                             const env::config::RavlinEnvSettings& settings,
                                                             std::uint32_t max_output_tokens,
                                                             const Endpoints& endpoints) {
  const auto& defaults = ai::defaults::get().providers;
  const std::string& key = choice.key;

  // CLI keys are tested first and need no credential here. Without a model the key itself is
  // handed over as the model name.
  if (const auto tool = ai::cli::tool_for_key(key)) {
    const std::string model = choice.model.value_or(key);
    logging::info(kTarget, "Using CLI provider: {} | Model: {}", key, model);
    return std::shared_ptr<providers::AiProvider>(std::make_shared<providers::cli::CliProvider>(*tool, model));
  }
  if (key == "ollama") {
    // This branch has no default model to fall back on, so the raw stored text goes through
    // require_local_model and a missing model is an error.
    const std::string model = TRY(require_local_model("Ollama", "EVOLVE_MODEL", choice.stored));
    std::optional<std::string> base = state::ui_prefs::ollama_api_base_url(app);
    // A blank preference falls through to the settings and then to the endpoint default, so base
    // holds a value when it is dereferenced below.
    if (base) base = env::non_empty(*base);
    if (!base) base = env::non_empty(settings.ollama_api_base);
    if (!base) base = endpoints.local_ollama_base;
    logging::info(kTarget, "Using Ollama provider | Model: {} | URL: {} | Max output tokens: {}", model, *base,
                  max_output_tokens);
    return std::shared_ptr<providers::AiProvider>(
        std::make_shared<providers::ollama::OllamaProvider>(*base, model, max_output_tokens));
  }
  if (key == "ravlin") {
    const auto device_key = TRY(storage::secrets::get_secret_pref(app, storage::secrets::kRavlinDeviceApiKey));
    if (!device_key) return fail("Sign in to ravlin hosted inference first.");
    const std::string base = ai::providers::ravlin_llm_api_base(TRY(env::web_server_url()));
    const std::string model = choice.model.value_or(defaults.ravlin.evolve_model);
    logging::info(kTarget, "Using ravlin hosted provider | Model: {} | Max output tokens: {}", model,
                  max_output_tokens);
    return openai_compatible(*device_key, base, model, max_output_tokens);
  }
  if (key == "openai") {
    std::string model = choice.model.value_or(defaults.openai.evolve_model);
    // Drops the seven characters of the prefix, as in "openai/some-model" to "some-model", before
    // the capability lookup, which thus sees the bare name.
    if (model.starts_with("openai/")) model.erase(0, 7);
    const auto credential = TRY(storage::secrets::get_effective_openai_provider_credential(app));
    if (!credential.api_key) return fail("No OpenAI API key found. Please add your API key in Settings to get started.");
    std::uint32_t limit = max_output_tokens;
    // A model without a known ceiling keeps the run's limit. With a limit of 32768 and a ceiling
    // of 16384 the provider gets 16384; with a ceiling of 65536 it gets 32768.
    if (const auto ceiling = ai::model_capabilities::capabilities_for_model(model).max_output_tokens) {
      limit = std::min(limit, *ceiling);
    }
    logging::info(kTarget, "Using OpenAI provider | Model: {} | Max output tokens: {}", model, limit);
    return openai_compatible(*credential.api_key, credential.base_url, model, limit);
  }
  if (key == "openai_compatible") {
    const std::string model = TRY(require_local_model("OpenAI-compatible", "EVOLVE_MODEL", choice.stored));
    std::optional<std::string> base = state::ui_prefs::openai_compatible_api_base_url(app);
    if (base) base = env::non_empty(*base);
    if (!base) base = env::non_empty(settings.openai_compatible_api_base);
    if (!base) return fail("No OpenAI-compatible base URL configured. Please set it in Settings.");
    const auto api_key = TRY(storage::secrets::get_effective_openai_compatible_api_key(app));
    logging::info(kTarget, "Using OpenAI-compatible provider | Model: {} | URL: {} | Max output tokens: {}", model,
                  *base, max_output_tokens);
    // A missing key is no error here: the text "none" fills its place.
    return openai_compatible(api_key.value_or("none"), *base, model, max_output_tokens);
  }
  // Reached by "openrouter" and by any key the branches above do not match. Only a legacy choice
  // has its model converted to a slug; otherwise the name is used as given.
  const std::string model =
      choice.legacy ? ai::providers::openrouter_model_slug_or_default(choice.model, defaults.openrouter.evolve_model)
                    : choice.model.value_or(defaults.openrouter.evolve_model);
  const auto credential = TRY(storage::secrets::get_effective_openrouter_provider_credential(app));
  if (!credential.api_key) {
    return fail("No OpenRouter API key found. Please add your API key in Settings to get started.");
  }
  logging::info(kTarget, "Using OpenRouter provider | Model: {} | Max output tokens: {}", model, max_output_tokens);
  return openai_compatible(*credential.api_key, credential.base_url, model, max_output_tokens);
}

}  // namespace ravlin::evolve::agent::provider_selection

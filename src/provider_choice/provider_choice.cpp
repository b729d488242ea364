/*
 * Settles which model provider serves a role, then builds it. choose_provider turns preferences
 * and settings into a ProviderChoice; build_provider switches on its branch, gathers model,
 * address and credential, and returns the provider or the first failure. The hosted and
 * OpenAI-compatible branches end in one client class and differ in key, address and limits, while
 * Ollama and the command-line tools have their own. create_provider runs both steps for summaries.
 * The application handle is passed through all of this, and a null one turns off the stored
 * preferences and the secret store.
 */
#include "provider_choice/provider_choice.hpp"

#include <algorithm>

#include "ai/defaults.hpp"
#include "ai/model_capabilities.hpp"
#include "ai/providers/cli.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai.hpp"
#include "env/env.hpp"
#include "logging/log.hpp"
#include "state/ui_prefs.hpp"
#include "storage/secrets.hpp"
#include "utils/text.hpp"

namespace ravlin::provider_choice {

using namespace ai::providers;
using ai::provider_branch;
namespace defaults = ai::defaults;
namespace model_capabilities = ai::model_capabilities;

namespace {

constexpr std::string_view kTarget = "ravlin::ai::providers";

using Shared = std::shared_ptr<ChatProvider>;
using storage::secrets::ProviderCredential;

// Carries only whether the keys exist, which is all the choice needs; build_provider fetches the
// credential itself later.
struct KeyPresence {
  bool openai = false;
  bool openrouter = false;
};

// Whether an OpenAI and an OpenRouter key exist: stored or in the
// environment with the application, in the environment without it.
Result<KeyPresence> key_presence(const platform::AppHandle* app) {
  if (!app) return KeyPresence{env::openai_api_key().has_value(), env::openrouter_api_key().has_value()};
  // A read error of either entry ends the choice here, so a store that cannot be read is not
  // mistaken for a missing key.
  const auto openai = TRY(storage::secrets::get_effective_openai_provider_credential(*app));
  const auto openrouter = TRY(storage::secrets::get_effective_openrouter_provider_credential(*app));
  return KeyPresence{openai.api_key.has_value(), openrouter.api_key.has_value()};
}

// Pairs the key with the address it is used at. Without the application the environment's key goes
// with the public API root. A missing key is no error at this point: build_provider tests for it
// and words the message.
Result<ProviderCredential> openai_credential(const platform::AppHandle* app) {
  if (app) return storage::secrets::get_effective_openai_provider_credential(*app);
  return ProviderCredential{env::openai_api_key(), std::string(storage::secrets::kOpenaiApiBase)};
}

Result<ProviderCredential> openrouter_credential(const platform::AppHandle* app) {
  if (app) return storage::secrets::get_effective_openrouter_provider_credential(*app);
  return ProviderCredential{env::openrouter_api_key(), std::string(storage::secrets::kOpenrouterApiBase)};
}

// A stored server address, trimmed; a blank one (a cleared field) counts as
// none, so the environment's or the default takes its place.
std::optional<std::string> stored_base(const platform::AppHandle* app,
                                       std::optional<std::string> (*read)(const platform::AppHandle&)) {
  // The reader is passed in so that the Ollama and OpenAI-compatible branches share one rule for
  // blank addresses; the caller supplies the next fallback.
  if (!app) return std::nullopt;
  const std::optional<std::string> stored = read(*app);
  return stored ? env::non_empty(*stored) : std::nullopt;
}

// The role's words in log lines and in the model error.
std::string_view role_word(Role role) { return role == Role::Agent ? "evolve" : "summary"; }
std::string_view model_variable(Role role) { return role == Role::Agent ? "EVOLVE_MODEL" : "SUMMARY_MODEL"; }

const std::string& default_model(Role role, ProviderKey key) {
  const defaults::ProviderModelDefaults& models = defaults::models_for(defaults::get().providers, key);
  return role == Role::Agent ? models.evolve_model : models.summary_model;
}

// The callers' address strings are locals of build_provider, so `base_url` is good only for the
// length of this call.
Shared openai_compatible(Role role, std::string key, std::string_view base_url, std::string model,
                         std::uint32_t max_output_tokens, const Endpoints& endpoints) {
  return std::make_shared<openai::OpenAIProvider>(std::move(key), base_url, std::move(model), max_output_tokens,
                                                  openai::Options{role, endpoints.client, endpoints.log_context});
}

}  // namespace

std::string ravlin_llm_api_base(std::string_view web_server_url) {
  while (web_server_url.ends_with('/')) web_server_url.remove_suffix(1);
  // "host//" and "host" both give "host/api/llm/v1", since the loop removes as many slashes as
  // there are.
  return std::string(web_server_url) + "/api/llm/v1";
}

Result<std::string> require_local_model(Role role, std::string_view label,
                                        const std::optional<std::string>& stored_model) {
  // A blank stored model falls through to the environment instead of ending in the error. A model
  // from choose_provider is already trimmed and already counts the settings' model, so the lookup
  // below matters only when neither gave one.
  if (stored_model) {
    if (auto model = env::non_empty(*stored_model)) return *model;
  }
  if (auto model = role == Role::Agent ? env::default_evolve_model() : env::default_summary_model()) return *model;
  return fail("No {} model configured. Please select a model in Settings or set {}.", label, model_variable(role));
}

ProviderKey resolve_legacy_openai_provider(ProviderKey provider, const std::optional<std::string>& model,
                                           bool has_openai_key, bool has_openrouter_key) {
  // With both keys, "vendor/m" moves to OpenRouter while "m" stays with OpenAI. With only an
  // OpenRouter key both move. Without an OpenRouter key nothing moves, even if the OpenAI key is
  // missing too, and build_provider then asks for the OpenAI key.
  const bool slug = model && utils::trim_unicode(*model).find('/') != std::string_view::npos;
  if (provider == ProviderKey::OpenAI && has_openrouter_key && (slug || !has_openai_key))
    return ProviderKey::OpenRouter;
  return provider;
}

std::string openrouter_model_slug_or_default(const std::optional<std::string>& model, std::string_view default_model) {
  // A plain name such as "m" has no vendor part and gives way to the default; "vendor/m" is kept.
  // The trimming serves the test alone, and the model is returned as it came.
  if (model && utils::trim_unicode(*model).find('/') != std::string_view::npos) return *model;
  return std::string(default_model);
}

std::string resolve_unconfigured_openai_compatible_provider(const std::optional<std::string>& provider,
                                                            bool has_openai_key, bool has_openrouter_key) {
  if (provider) return *provider;
  // OpenAI is taken only when its key is the sole one; both keys or neither give OpenRouter. With
  // neither, the missing key is reported later, by build_provider.
  return std::string(key_name(has_openai_key && !has_openrouter_key ? ProviderKey::OpenAI : ProviderKey::OpenRouter));
}

Result<ProviderChoice> choose_provider(Role role, const platform::AppHandle* app,
                                       const env::config::RavlinEnvSettings& settings) {
  const bool agent = role == Role::Agent;
  std::optional<std::string> key;
  std::optional<std::string> stored_model;
  if (app) {
    key = agent ? state::ui_prefs::evolve_provider(*app) : state::ui_prefs::summary_provider(*app);
    stored_model = agent ? state::ui_prefs::evolve_model(*app) : state::ui_prefs::summary_model(*app);
  }
  // Only the environment's key is trimmed and tested for blankness here. A stored key is taken as
  // the preference returns it, and provider_branch decides where an unknown name goes.
  if (!key) key = env::non_empty(agent ? settings.default_evolve_provider : settings.default_summary_provider);

  ProviderChoice choice;
  if (stored_model) choice.model = env::non_empty(*stored_model);
  // The model is settled apart from the provider, so a stored provider can be paired with the
  // environment's model.
  if (!choice.model)
    choice.model = env::non_empty(agent ? settings.default_evolve_model : settings.default_summary_model);

  if (!key) {
    const KeyPresence have = TRY(key_presence(app));
    choice.key = resolve_unconfigured_openai_compatible_provider(std::nullopt, have.openai, have.openrouter);
    choice.provider = provider_branch(choice.key);
    if (agent && choice.provider == ProviderKey::OpenAI) {
      logging::info(kTarget, "Using OpenAI evolve provider because only an OpenAI credential is configured");
    }
    // Leaving before the legacy rule loses nothing: OpenAI is picked here only when there is no
    // OpenRouter key, and without one that rule changes nothing.
    return choice;
  }
  choice.key = *key;
  choice.provider = provider_branch(choice.key);
  if (choice.provider == ProviderKey::OpenAI) {
    // The keys are looked up for this branch alone, so an unreadable secret store does not stop
    // the choice of, say, Ollama.
    const KeyPresence have = TRY(key_presence(app));
    if (resolve_legacy_openai_provider(choice.provider, choice.model, have.openai, have.openrouter) ==
        ProviderKey::OpenRouter) {
      logging::info(kTarget, "Using OpenRouter for legacy OpenAI {} provider compatibility", role_word(role));
      // Key and branch are changed together so that they keep agreeing. `legacy` tells
      // build_provider that the model may be a plain OpenAI name, which it must not hand to
      // OpenRouter.
      choice.provider = ProviderKey::OpenRouter;
      choice.key = std::string(key_name(choice.provider));
      choice.legacy = true;
    }
  }
  return choice;
}

Result<std::shared_ptr<ChatProvider>> build_provider(Role role, const platform::AppHandle* app,
                                                     const ProviderChoice& choice,
                                                     const env::config::RavlinEnvSettings& settings,
                                                     std::uint32_t max_output_tokens, const Endpoints& endpoints) {
  const bool agent = role == Role::Agent;
  // Each case returns its own provider or error except OpenRouter, which breaks out to the code
  // after the switch. Within a case the order of the checks decides which message the user sees
  // when several pieces are missing.
  switch (choice.provider) {
    case ProviderKey::Claude:
    case ProviderKey::Codex:
    case ProviderKey::OpenCode: {
      // With no model chosen the provider's key stands in for it. The dereference below relies on
      // tool_for_key knowing each of the three keys of this case. The output token limit is not
      // passed on to these tools.
      const std::string model = choice.model.value_or(choice.key);
      if (agent) logging::info(kTarget, "Using CLI provider: {} | Model: {}", choice.key, model);
      return Shared(
          std::make_shared<cli::CliProvider>(*ai::cli::tool_for_key(choice.provider), model, endpoints.cli_timeout));
    }
    case ProviderKey::Ollama: {
      const std::string model = TRY(require_local_model(role, "Ollama", choice.model));
      std::optional<std::string> base = stored_base(app, state::ui_prefs::ollama_api_base_url);
      if (!base) base = env::non_empty(settings.ollama_api_base);
      // This last fallback is a plain string, so an address is certain from here on; the
      // OpenAI-compatible branch has no such default and fails instead.
      if (!base) base = endpoints.local_ollama_base;
      if (agent) {
        logging::info(kTarget, "Using Ollama provider | Model: {} | URL: {} | Max output tokens: {}", model, *base,
                      max_output_tokens);
      }
      return Shared(std::make_shared<ollama::OllamaProvider>(*base, model, max_output_tokens,
                                                             ollama::Options{role, endpoints.log_context}));
    }
    case ProviderKey::Ravlin: {
      if (!app) return fail("The ravlin hosted provider requires the desktop app context.");
      // A failed read and an absent key are told apart: the first passes on the store's error, the
      // second asks the user to sign in. Both come before the web server URL is looked up.
      auto device_key = TRY(storage::secrets::get_secret_pref(*app, storage::secrets::kRavlinDeviceApiKey));
      if (!device_key) return fail("Sign in to ravlin hosted inference first.");
      const std::string base = ravlin_llm_api_base(TRY(env::web_server_url()));
      const std::string model = choice.model.value_or(default_model(role, ProviderKey::Ravlin));
      if (agent) {
        logging::info(kTarget, "Using ravlin hosted provider | Model: {} | Max output tokens: {}", model,
                      max_output_tokens);
      }
      return openai_compatible(role, std::move(*device_key), base, model, max_output_tokens, endpoints);
    }
    case ProviderKey::OpenAI: {
      std::string model = choice.model.value_or(default_model(role, ProviderKey::OpenAI));
      // The prefix has 7 characters, so "openai/m" becomes "m"; other vendor prefixes stay.
      // choose_provider leaves such a slug on this branch only when there is no OpenRouter key.
      if (model.starts_with("openai/")) model.erase(0, 7);
      auto credential = TRY(openai_credential(app));
      if (!credential.api_key) {
        return fail("No OpenAI API key found. Please add your API key in Settings to get started.");
      }
      std::uint32_t limit = max_output_tokens;
      if (agent) {
        // Looked up by the name without its prefix. A request for 32000 tokens against a ceiling
        // of 16000 gives 16000, and a model with no known ceiling keeps the 32000. Summaries skip
        // this and pass their limit on unchanged.
        if (const auto ceiling = model_capabilities::capabilities_for_model(model).max_output_tokens) {
          limit = std::min(limit, *ceiling);
        }
        logging::info(kTarget, "Using OpenAI provider | Model: {} | Max output tokens: {}", model, limit);
      }
      // An address given in `endpoints` wins over the credential's, but the key still comes from
      // the credential.
      const std::string base = endpoints.openai_api_base.value_or(credential.base_url);
      return openai_compatible(role, std::move(*credential.api_key), base, model, limit, endpoints);
    }
    case ProviderKey::OpenAICompatible: {
      const std::string model = TRY(require_local_model(role, "OpenAI-compatible", choice.model));
      std::optional<std::string> base = stored_base(app, state::ui_prefs::openai_compatible_api_base_url);
      if (!base) base = env::non_empty(settings.openai_compatible_api_base);
      if (!base) return fail("No OpenAI-compatible base URL configured. Please set it in Settings.");
      // The key is optional for these servers: if none is found, or there is no application handle
      // to look it up with, the text "none" is passed in its place instead of failing.
      std::optional<std::string> api_key;
      if (app) api_key = TRY(storage::secrets::get_effective_openai_compatible_api_key(*app));
      if (agent) {
        logging::info(kTarget, "Using OpenAI-compatible provider | Model: {} | URL: {} | Max output tokens: {}", model,
                      *base, max_output_tokens);
      }
      return openai_compatible(role, api_key.value_or("none"), *base, model, max_output_tokens, endpoints);
    }
    case ProviderKey::OpenRouter:
      break;
  }
  const std::string& fallback = default_model(role, ProviderKey::OpenRouter);
  // A legacy choice keeps its model only if it is a slug, so "m" becomes the default. A choice
  // that named OpenRouter itself keeps whatever model it has, with or without a slash.
  const std::string model = choice.legacy ? openrouter_model_slug_or_default(choice.model, fallback)
                                          : choice.model.value_or(fallback);
  auto credential = TRY(openrouter_credential(app));
  if (!credential.api_key) {
    return fail("No OpenRouter API key found. Please add your API key in Settings to get started.");
  }
  if (agent) {
    logging::info(kTarget, "Using OpenRouter provider | Model: {} | Max output tokens: {}", model, max_output_tokens);
  }
  const std::string base = endpoints.openrouter_api_base.value_or(credential.base_url);
  return openai_compatible(role, std::move(*credential.api_key), base, model, max_output_tokens, endpoints);
}

Result<std::shared_ptr<ChatCompletionProvider>> create_provider(const platform::AppHandle* app,
                                                                const Endpoints& endpoints) {
  // Settings and choice are taken anew on each call, so a changed preference takes effect with the
  // next provider and leaves those already built alone.
  const env::config::RavlinEnvSettings settings = env::settings_from_app(app);
  const ProviderChoice choice = TRY(choose_provider(Role::Summary, app, settings));
  // The summary role skips the agent's ceiling, so the limit of 0 reaches the provider
  // constructors that take one unchanged. The result is then converted to the
  // ChatCompletionProvider interface that summaries use.
  return std::shared_ptr<ChatCompletionProvider>(
      TRY(build_provider(Role::Summary, app, choice, settings, 0, endpoints)));
}

}  // namespace ravlin::provider_choice

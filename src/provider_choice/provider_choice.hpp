#pragma once
// Which model provider answers, with which model, and the provider object:
// one set of rules for both uses. The agent chooses once per run (with the
// environment settings taken when the run starts), the summaries afresh for
// every task (create_provider). The choice reads the stored preferences,
// the secret store and the environment settings:
//
//   1. The key: the stored provider of the role (exactly as stored), else
//      the environment's (EVOLVE_PROVIDER / SUMMARY_AI_PROVIDER, trimmed).
//      With none, "openai" when only an OpenAI key exists, else
//      "openrouter". A stored "openai" becomes "openrouter" when an
//      OpenRouter key exists and the model is a vendor/model slug or there
//      is no OpenAI key ("legacy OpenAI").
//   2. The model: the stored model trimmed, else the environment's
//      (EVOLVE_MODEL / SUMMARY_MODEL) trimmed; else the provider's default
//      for the role (ai/defaults.hpp), the program's own for the
//      command-line providers, an error for Ollama and OpenAI-compatible
//      servers.
//   3. The provider by key (a key that names no provider is OpenRouter);
//      the first missing piece ends the choice with its sentence:
//      "No OpenAI API key found. Please add your API key in Settings to get
//      started.", "No OpenRouter API key found. ...", "No {Ollama,
//      OpenAI-compatible} model configured. Please select a model in Settings
//      or set {EVOLVE_MODEL, SUMMARY_MODEL}.", "No OpenAI-compatible base URL
//      configured. Please set it in Settings.", "Sign in to ravlin hosted
//      inference first.", and the read errors of the secret store and of the
//      web server URL.
//
// Server addresses, stored or from the environment, are trimmed; a blank one
// counts as none.
// Without an application handle (a summary outside the app) only the
// environment counts and the hosted service is refused with "The ravlin
// hosted provider requires the desktop app context.".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/chat_completions.hpp"
#include "ai/cli.hpp"
#include "ai/log_files.hpp"
#include "ai/provider_key.hpp"
#include "ai/providers/provider.hpp"
#include "env/config.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::provider_choice {

using ai::ProviderKey;
using ai::providers::ChatCompletionProvider;
using ai::providers::ChatProvider;
using ai::providers::Role;
namespace chat_completions = ai::chat_completions;

// How the providers are made and where they reach their servers when
// nothing else is configured; tests point them at loopback.
struct Endpoints {
  // The public API roots of OpenAI and OpenRouter; nothing: the real ones.
  std::optional<std::string> openai_api_base;
  std::optional<std::string> openrouter_api_base;
  // The local Ollama server used when none is configured.
  std::string local_ollama_base = "http://localhost:11434";
  chat_completions::ClientOptions client;
  ai::log_files::LogContext log_context;  // where completion records go
  std::chrono::seconds cli_timeout = ai::cli::kCliTimeout;
};

// The first phase: the provider key and the model.
struct ProviderChoice {
  std::string key;                                 // as chosen (a stored key exactly as stored)
  ProviderKey provider = ProviderKey::OpenRouter;  // the branch it takes
  std::optional<std::string> model;                // the stored model, else the environment's, trimmed
  bool legacy = false;                             // a stored "openai" became "openrouter"
  bool operator==(const ProviderChoice&) const = default;
};

// Logs "Using OpenAI evolve provider because only an OpenAI credential is
// configured" (agent) and "Using OpenRouter for legacy OpenAI {evolve,
// summary} provider compatibility" when those rules decide.
Result<ProviderChoice> choose_provider(Role role, const platform::AppHandle* app,
                                       const env::config::RavlinEnvSettings& settings);

// The second phase: the provider object. The agent's is logged ("Using
// OpenAI provider | Model: ... | Max output tokens: ...") and the OpenAI
// branch hands it no more than the model's output ceiling.
Result<std::shared_ptr<ChatProvider>> build_provider(Role role, const platform::AppHandle* app,
                                                     const ProviderChoice& choice,
                                                     const env::config::RavlinEnvSettings& settings,
                                                     std::uint32_t max_output_tokens, const Endpoints& endpoints = {});

// The summaries' provider, chosen afresh from the settings as they are now.
Result<std::shared_ptr<ChatCompletionProvider>> create_provider(const platform::AppHandle* app,
                                                                const Endpoints& endpoints = {});

// The web server URL without trailing "/", then "/api/llm/v1".
std::string ravlin_llm_api_base(std::string_view web_server_url);

// The stored model trimmed, else the role's environment model (EVOLVE_MODEL,
// SUMMARY_MODEL); else "No {label} model configured. Please select a model
// in Settings or set {variable}."
Result<std::string> require_local_model(Role role, std::string_view label,
                                        const std::optional<std::string>& stored_model);

// OpenRouter for the provider OpenAI when an OpenRouter key exists and the
// model is a vendor/model slug or there is no OpenAI key; otherwise the
// provider unchanged.
ProviderKey resolve_legacy_openai_provider(ProviderKey provider, const std::optional<std::string>& model,
                                           bool has_openai_key, bool has_openrouter_key);

// The model when its trimmed form holds "/", else the default.
std::string openrouter_model_slug_or_default(const std::optional<std::string>& model, std::string_view default_model);

// The provider when given; else "openai" with only an OpenAI key, otherwise
// "openrouter".
std::string resolve_unconfigured_openai_compatible_provider(const std::optional<std::string>& provider,
                                                            bool has_openai_key, bool has_openrouter_key);

}  // namespace ravlin::provider_choice

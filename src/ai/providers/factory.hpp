#pragma once
// The summary side's model client, chosen afresh for every task from the
// stored preferences, the secret store and the environment settings, and
// the small resolution rules the agent's own provider set-up shares.
//
// Provider keys are exact: "ravlin" (the hosted inference service),
// "openrouter", "openai", "ollama", "openai_compatible", "claude", "codex",
// "opencode"; anything else, the empty key included, is OpenRouter.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/providers/chat_provider.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::ai::providers {

// What the factory takes from its surroundings besides the settings.
struct FactoryOptions {
  // The public API roots of OpenAI and OpenRouter; nothing: the real ones.
  std::optional<std::string> openai_api_base;
  std::optional<std::string> openrouter_api_base;
  // The local Ollama server used when none is configured.
  std::string local_ollama_base = "http://localhost:11434";
  openai::Options openai;
  ollama::Options ollama;
  std::chrono::seconds cli_timeout{300};
};

// Without an application handle only the environment settings count.
// Errors: "No OpenAI API key found. Please add your API key in Settings to
// get started.", "No OpenRouter API key found. ...", "No Ollama model
// configured. ...", "No OpenAI-compatible model configured. ...", "No
// OpenAI-compatible base URL configured. Please set it in Settings.", "The
// ravlin hosted provider requires the desktop app context.", "Sign in to
// ravlin hosted inference first.", and the read errors of the secret store
// and of the web server URL.
Result<std::shared_ptr<ChatCompletionProvider>> create_provider(const platform::AppHandle* app,
                                                                const FactoryOptions& options = {});

// The web server URL without trailing "/", then "/api/llm/v1".
std::string ravlin_llm_api_base(std::string_view web_server_url);

// The stored model trimmed, else SUMMARY_MODEL; else "No {label} model
// configured. Please select a model in Settings or set SUMMARY_MODEL."
Result<std::string> require_local_model(std::string_view label, const std::optional<std::string>& stored_model);

// "openrouter" for the provider "openai" when an OpenRouter key exists and
// the model is a vendor/model slug or there is no OpenAI key; otherwise the
// provider unchanged.
std::string resolve_legacy_openai_provider(std::string_view provider, const std::optional<std::string>& model,
                                           bool has_openai_key, bool has_openrouter_key);

// The model when its trimmed form holds "/", else the default.
std::string openrouter_model_slug_or_default(const std::optional<std::string>& model, std::string_view default_model);

// The provider when given; else "openai" with only an OpenAI key, otherwise
// "openrouter".
std::string resolve_unconfigured_openai_compatible_provider(const std::optional<std::string>& provider,
                                                            bool has_openai_key, bool has_openrouter_key);

}  // namespace ravlin::ai::providers

#pragma once
// Which model provider answers a run, with which model, and the provider
// object that serves the whole run. The choice reads the preferences, the
// environment settings taken at the start of the run and the stored
// credentials; an old "openai" choice may become OpenRouter, and a missing
// piece ends the run with a fixed sentence before anything is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env/config.hpp"
#include "evolve/providers/provider.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::agent::provider_selection {

// Where the providers reach their servers when nothing is configured; tests
// point them elsewhere.
struct Endpoints {
  std::string local_ollama_base = "http://localhost:11434";
};

struct ProviderChoice {
  std::string key;                    // the provider key the run uses
  std::optional<std::string> model;   // the resolved model (stored, else EVOLVE_MODEL), trimmed
  std::optional<std::string> stored;  // the stored model of the provider, as stored
  bool legacy = false;                // a stored "openai" became "openrouter"
  bool operator==(const ProviderChoice&) const = default;
};

// The first phase: the provider key and the model.
Result<ProviderChoice> choose_provider(const platform::AppHandle& app, const env::config::RavlinEnvSettings& settings);

// The stored model trimmed, else EVOLVE_MODEL; else "No {label} model
// configured. Please select a model in Settings or set {variable}.".
Result<std::string> require_local_model(std::string_view label, std::string_view variable,
                                        const std::optional<std::string>& stored_model);

// The second phase: the provider object, given the run's max output tokens
// (the OpenAI branch hands its provider no more than the model's ceiling).
Result<std::shared_ptr<providers::AiProvider>> build_provider(const platform::AppHandle& app,
                                                             const ProviderChoice& choice,
                                                             const env::config::RavlinEnvSettings& settings,
                                                             std::uint32_t max_output_tokens,
                                                             const Endpoints& endpoints = {});

}  // namespace ravlin::evolve::agent::provider_selection

#pragma once
// The per-provider default models, kept in one JSON document that the front
// end reads as well (resources/shared/ai-defaults.json, compiled in). An
// empty stored model means "follow the default": the back end falls back to
// these values. Only the two models of each provider are read here; the
// model lists and prefill values are the front end's.

#include <string>
#include <string_view>

#include "ai/provider_key.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::ai::defaults {

struct ProviderModelDefaults {
  std::string evolve_model;
  std::string summary_model;
  bool operator==(const ProviderModelDefaults&) const = default;
};

// One entry per provider key; all eight are required.
struct ProviderDefaults {
  ProviderModelDefaults ravlin;
  ProviderModelDefaults openrouter;
  ProviderModelDefaults openai;
  ProviderModelDefaults ollama;
  ProviderModelDefaults openai_compatible;
  ProviderModelDefaults claude;
  ProviderModelDefaults codex;
  ProviderModelDefaults opencode;
  bool operator==(const ProviderDefaults&) const = default;
};

// The entry of one provider.
const ProviderModelDefaults& models_for(const ProviderDefaults& all, ProviderKey key);

struct AiDefaultsFile {
  ProviderDefaults providers;
  bool operator==(const AiDefaultsFile&) const = default;
};

const wire::RecordInfo<ProviderModelDefaults>& wire_info(wire::Tag<ProviderModelDefaults>);
const wire::RecordInfo<ProviderDefaults>& wire_info(wire::Tag<ProviderDefaults>);
const wire::RecordInfo<AiDefaultsFile>& wire_info(wire::Tag<AiDefaultsFile>);

// Reads a defaults document (other members are skipped).
Result<AiDefaultsFile> parse(std::string_view text);

// The compiled-in document, read on first use (from any thread; all see the
// same object). A document that does not read is a build defect: the
// process ends with "shared/ai-defaults.json must parse".
const AiDefaultsFile& get();

}  // namespace ravlin::ai::defaults

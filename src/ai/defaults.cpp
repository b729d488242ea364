/*
 * Reads the compiled-in JSON document of default models into typed records and finds one
 * provider's entry in them. The wire_info functions describe the records to the wire library,
 * which parse relies on. The first call of get runs parse and keeps the result until the process
 * ends, and models_for picks an entry from that or another ProviderDefaults without copying it.
 */
#include "ai/defaults.hpp"

#include "embedded/ai_defaults_json.hpp"
#include "utils/panic.hpp"

namespace ravlin::ai::defaults {

const wire::RecordInfo<ProviderModelDefaults>& wire_info(wire::Tag<ProviderModelDefaults>) {
  using wire::field;
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, so the returned reference stays valid for later callers.
  static const auto info = wire::record<ProviderModelDefaults>(
      "ProviderModelDefaults", "The models a provider falls back to.",
      {
          field<&ProviderModelDefaults::evolve_model>("evolveModel"),
          field<&ProviderModelDefaults::summary_model>("summaryModel"),
      });
  return info;
}

const wire::RecordInfo<ProviderDefaults>& wire_info(wire::Tag<ProviderDefaults>) {
  using wire::field;
  // The member names come from key_name, so changing a provider's key name also changes the member
  // the document must hold, and get would panic until the document follows.
  static const auto info = wire::record<ProviderDefaults>(
      "ProviderDefaults", "Default models per provider key.",
      {
          field<&ProviderDefaults::ravlin>(key_name(ProviderKey::Ravlin)),
          field<&ProviderDefaults::openrouter>(key_name(ProviderKey::OpenRouter)),
          field<&ProviderDefaults::openai>(key_name(ProviderKey::OpenAI)),
          field<&ProviderDefaults::ollama>(key_name(ProviderKey::Ollama)),
          field<&ProviderDefaults::openai_compatible>(key_name(ProviderKey::OpenAICompatible)),
          field<&ProviderDefaults::claude>(key_name(ProviderKey::Claude)),
          field<&ProviderDefaults::codex>(key_name(ProviderKey::Codex)),
          field<&ProviderDefaults::opencode>(key_name(ProviderKey::OpenCode)),
      });
  return info;
}

const wire::RecordInfo<AiDefaultsFile>& wire_info(wire::Tag<AiDefaultsFile>) {
  using wire::field;
  static const auto info = wire::record<AiDefaultsFile>("AiDefaultsFile", "The model defaults document.",
                                                        {field<&AiDefaultsFile::providers>("providers")});
  return info;
}

// The result refers into `all`, so it must not be kept longer than that object.
const ProviderModelDefaults& models_for(const ProviderDefaults& all, ProviderKey key) {
  switch (key) {
    case ProviderKey::Ravlin:
      return all.ravlin;
    case ProviderKey::OpenRouter:
      return all.openrouter;
    case ProviderKey::OpenAI:
      return all.openai;
    case ProviderKey::Ollama:
      return all.ollama;
    case ProviderKey::OpenAICompatible:
      return all.openai_compatible;
    case ProviderKey::Claude:
      return all.claude;
    case ProviderKey::Codex:
      return all.codex;
    case ProviderKey::OpenCode:
      return all.opencode;
  }
  // Reached only when `key` holds a value that is none of the cases above. With no default label
  // in the switch, a compiler can warn about a new key that has no case.
  return all.openrouter;
}

Result<AiDefaultsFile> parse(std::string_view text) { return wire::from_text<AiDefaultsFile>(text); }

const AiDefaultsFile& get() {
  static const AiDefaultsFile parsed = [] {
    auto read = parse(embedded::ai_defaults_json());
    if (!read) panic("shared/ai-defaults.json must parse");
    // `*read` names a value inside a local result, so without the move the whole record would be
    // copied.
    return std::move(*read);
  }();
  return parsed;
}

}  // namespace ravlin::ai::defaults

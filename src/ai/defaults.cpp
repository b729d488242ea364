#include "ai/defaults.hpp"

#include "embedded/ai_defaults_json.hpp"
#include "utils/panic.hpp"

namespace ravlin::ai::defaults {

const wire::RecordInfo<ProviderModelDefaults>& wire_info(wire::Tag<ProviderModelDefaults>) {
  using wire::field;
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
  static const auto info = wire::record<ProviderDefaults>(
      "ProviderDefaults", "Default models per provider key.",
      {
          field<&ProviderDefaults::ravlin>("ravlin"),
          field<&ProviderDefaults::openrouter>("openrouter"),
          field<&ProviderDefaults::openai>("openai"),
          field<&ProviderDefaults::ollama>("ollama"),
          field<&ProviderDefaults::openai_compatible>("openai_compatible"),
          field<&ProviderDefaults::claude>("claude"),
          field<&ProviderDefaults::codex>("codex"),
          field<&ProviderDefaults::opencode>("opencode"),
      });
  return info;
}

const wire::RecordInfo<AiDefaultsFile>& wire_info(wire::Tag<AiDefaultsFile>) {
  using wire::field;
  static const auto info = wire::record<AiDefaultsFile>("AiDefaultsFile", "The model defaults document.",
                                                        {field<&AiDefaultsFile::providers>("providers")});
  return info;
}

Result<AiDefaultsFile> parse(std::string_view text) { return wire::from_text<AiDefaultsFile>(text); }

const AiDefaultsFile& get() {
  static const AiDefaultsFile parsed = [] {
    auto read = parse(embedded::ai_defaults_json());
    if (!read) panic("shared/ai-defaults.json must parse");
    return std::move(*read);
  }();
  return parsed;
}

}  // namespace ravlin::ai::defaults

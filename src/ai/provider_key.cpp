/*
 * Ties each ProviderKey to the text it is stored under, in one table that wire_info builds;
 * key_name reads it from value to text and provider_named from text to value, and provider_branch
 * adds the fallback.
 */
#include "ai/provider_key.hpp"

namespace ravlin::ai {

const wire::EnumInfo<ProviderKey>& wire_info(wire::Tag<ProviderKey>) {
  using K = ProviderKey;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Preferences hold these texts: after a rename, a saved key would match nothing and fall
  // back to OpenRouter.
  static const auto info = wire::enumeration<K>("ProviderKey", "A model provider the user can choose.",
                                                {
                                                    {K::Ravlin, "ravlin", "The hosted inference service."},
                                                    {K::OpenRouter, "openrouter"},
                                                    {K::OpenAI, "openai"},
                                                    {K::Ollama, "ollama"},
                                                    {K::OpenAICompatible, "openai_compatible"},
                                                    {K::Claude, "claude"},
                                                    {K::Codex, "codex"},
                                                    {K::OpenCode, "opencode"},
                                                });
  return info;
}

std::string_view key_name(ProviderKey key) { return wire::name_of(key); }

std::optional<ProviderKey> provider_named(std::string_view key) { return wire::enum_named<ProviderKey>(key); }

ProviderKey provider_branch(std::string_view key) { return provider_named(key).value_or(ProviderKey::OpenRouter); }

}  // namespace ravlin::ai

#pragma once
// The model providers a user can choose, as they are stored in the
// preferences and written in the defaults document: "ravlin" (the hosted
// inference service), "openrouter", "openai", "ollama", "openai_compatible",
// "claude", "codex", "opencode". Stored keys are compared exactly (not
// trimmed, case-sensitive); a key that names none of them takes the
// OpenRouter branch.

#include <optional>
#include <string_view>

#include "wire/record.hpp"

namespace ravlin::ai {

enum class ProviderKey { Ravlin, OpenRouter, OpenAI, Ollama, OpenAICompatible, Claude, Codex, OpenCode };

const wire::EnumInfo<ProviderKey>& wire_info(wire::Tag<ProviderKey>);

// "openai_compatible".
std::string_view key_name(ProviderKey key);
// The provider a stored key names, or nothing.
std::optional<ProviderKey> provider_named(std::string_view key);
// The branch a key takes: the provider it names, else OpenRouter.
ProviderKey provider_branch(std::string_view key);

}  // namespace ravlin::ai

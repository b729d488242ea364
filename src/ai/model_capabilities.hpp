#pragma once
// What the program assumes about a model from its name alone: whether it
// takes a temperature, whether it is a reasoning model, a hard cap on the
// output tokens to ask for, and the context window that token budgets
// assume.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ravlin::ai::model_capabilities {

struct ModelCapabilities {
  std::optional<std::uint32_t> max_output_tokens;  // 16384 for the gpt-4o family only
  std::uint32_t context_window = 131072;           // 32768, 16384 or 131072
  bool supports_temperature = true;                // false for reasoning models
  bool is_reasoning_model = false;
  bool operator==(const ModelCapabilities&) const = default;
};

// Any text is accepted, the empty one included.
ModelCapabilities capabilities_for_model(std::string_view model);

// For a name already normalised (a lower-case "openai/" prefix dropped, then
// ASCII letters lower-cased): "flash", or beginning with "o1", "o3", "o4",
// "gpt-5" or "gpt-oss".
bool is_reasoning_model_for_normalized_model(std::string_view normalized);

}  // namespace ravlin::ai::model_capabilities

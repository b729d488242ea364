/*
 * Derives a model's limits by matching its lower-cased name against fixed lists.
 * capabilities_for_model prepares two forms of the name: the full one, searched anywhere for the
 * context window, and one without "openai/", whose beginning decides the output cap and whether it
 * is a reasoning model.
 */
#include "ai/model_capabilities.hpp"

#include <array>
#include <string>

#include "utils/text.hpp"

namespace ravlin::ai::model_capabilities {

namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::uint32_t context_window_of(std::string_view full) {
  static constexpr std::array<std::string_view, 8> kLarge = {"gpt-oss", "gpt-5",   "o1",     "o3",
                                                             "o4",      "gpt-4.1", "claude", "gemini"};
  static constexpr std::array<std::string_view, 5> kSmall = {"gpt-4o", "llama3", "qwen", "mistral", "codellama"};
  // The large list is tried first and wins when a name matches both. "openai/gpt-4o" contains "4o"
  // but not "o4", so it passes on to the small list and gets 16384.
  if (full == "flash" || contains_any(full, kLarge)) return 32768;
  if (contains_any(full, kSmall)) return 16384;
  return 131072;
}

}  // namespace

bool is_reasoning_model_for_normalized_model(std::string_view normalized) {
  return normalized == "flash" || normalized.starts_with("o1") || normalized.starts_with("o3") ||
         normalized.starts_with("o4") || normalized.starts_with("gpt-5") || normalized.starts_with("gpt-oss");
}

ModelCapabilities capabilities_for_model(std::string_view model) {
  std::string_view stripped = model;
  // The prefix is tested before lower-casing, so "OpenAI/o3" keeps it and does not count as a
  // reasoning model, while its window is still 32768. "openai/" alone leaves an empty name.
  if (model.size() > 6 && model.starts_with("openai/")) stripped.remove_prefix(7);
  const std::string normalized = utils::ascii_lowercase(stripped);
  const std::string full = utils::ascii_lowercase(model);

  ModelCapabilities caps;
  caps.context_window = context_window_of(full);
  if (normalized == "gpt-4o" || normalized.starts_with("gpt-4o-")) caps.max_output_tokens = 16384;
  caps.is_reasoning_model = is_reasoning_model_for_normalized_model(normalized);
  caps.supports_temperature = !caps.is_reasoning_model;
  return caps;
}

}  // namespace ravlin::ai::model_capabilities

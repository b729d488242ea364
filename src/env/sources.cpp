/*
 * Gives the raw inputs for resolving settings, with blank or unparsable values turned into nothing
 * so that a caller can fall through to its next source.
 */
#include "env/sources.hpp"

#include "e2e_runtime/e2e_runtime.hpp"
#include "env/build_values.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::env::sources {

std::optional<std::string> trimmed_env(std::string_view name) { return e2e_runtime::value(name); }

std::optional<std::string> build_embed(std::string_view key) {
  const auto raw = build_values::compiled_in(key);
  if (!raw) return std::nullopt;
  // A view into raw, so it is copied before returning.
  const std::string_view trimmed = utils::trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<nlohmann::json> build_profile() {
  auto parsed = wire::parse(build_values::profile_text());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace ravlin::env::sources

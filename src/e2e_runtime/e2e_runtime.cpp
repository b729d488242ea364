/*
 * Reads one environment variable and tests it in stages, with the encoding checked before the
 * trimming, so that only text the UTF-8 conversion left unchanged is trimmed.
 */
#include "e2e_runtime/e2e_runtime.hpp"

#include "os/environment.hpp"
#include "utils/text.hpp"

namespace ravlin::e2e_runtime {

std::optional<std::string> value(std::string_view name) {
  const auto raw = os::environment_variable(name);
  if (!raw) return std::nullopt;
  const std::string_view text(*raw);
  if (utils::to_valid_utf8(text) != text) return std::nullopt;
  const std::string_view trimmed = utils::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace ravlin::e2e_runtime

/*
 * Escapes request text and splits seconds into hours, minutes and seconds, leaving out leading
 * units that are zero: 3661 becomes "1h 1m 1s", 60 becomes "1m 0s".
 */
#include "evolve/agent_utils.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::evolve::agent_utils {

std::string escape_user_query(std::string_view text) { return utils::escape_xml(text, /*quotes=*/false); }

std::string format_duration_secs(std::int64_t seconds) {
  const std::int64_t s = seconds < 0 ? 0 : seconds;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m {}s", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace ravlin::evolve::agent_utils

/*
 * Supplies the fixed system prompt from embedded text and builds the user turn by format, where
 * the request passes through escape_user_query first and the view is inserted as given.
 */
#include "evolve/agent/prompt.hpp"

#include <fmt/format.h>

#include "embedded/evolve_system_prompt.hpp"
#include "evolve/agent_utils.hpp"

namespace ravlin::evolve::agent::prompt {

std::string_view system_prompt() { return embedded::evolve_system_prompt(); }

std::string user_turn(std::string_view request, std::string_view repo_view) {
  return fmt::format(
      "<user_query>{}</user_query>\n\n<repo_view>\n{}\n</repo_view>\nStart by using the 'think' tool to plan your "
      "approach.",
      agent_utils::escape_user_query(request), repo_view);
}

}  // namespace ravlin::evolve::agent::prompt

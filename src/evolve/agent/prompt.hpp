#pragma once
// The two messages every run opens with: the system prompt (a constant text
// compiled into the program, the same for every run and provider) and the
// user turn, which wraps the request and the repository view in tags.

#include <string>
#include <string_view>

namespace ravlin::evolve::agent::prompt {

// Stands in for a repository view that could not be built.
inline constexpr std::string_view kRepoViewUnavailable = "(Failed to render repo view)";

// The system prompt (Markdown, ending with a line feed).
std::string_view system_prompt();

// "<user_query>{escaped request}</user_query>", an empty line, the view
// between "<repo_view>" and "</repo_view>" on lines of their own, and the
// instruction to start with the think tool; no final line feed. The request
// is escaped so that it cannot open or close a tag.
std::string user_turn(std::string_view request, std::string_view repo_view);

}  // namespace ravlin::evolve::agent::prompt

#pragma once
// The provider-neutral conversation of the agent.

#include <string_view>

namespace ravlin::evolve::messages {

// The role of a chat-memory entry.
enum class Role { User, Assistant, Tool };

// "User", "Assistant", "Tool": the role's name in log lines.
constexpr std::string_view role_name(Role role) {
  switch (role) {
    case Role::User:
      return "User";
    case Role::Assistant:
      return "Assistant";
    case Role::Tool:
      return "Tool";
  }
  return "User";
}

}  // namespace ravlin::evolve::messages

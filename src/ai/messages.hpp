#pragma once
// The provider-neutral conversation of the agent: the chat message, the tool
// call a model asks for and the definition of a tool offered to the model.
// Every provider translates these into its own wire format; what is fixed
// here is the JSON form in which a message leaves the process.
//
// All types are plain values (deep copies, freely moved between the loop, the
// providers and the context filters).
//
// JSON: `wire::to_text(message)` writes the model-call log form, "role" first
// and the other members in the order below; `wire::to_value(message)` gives
// the generic value of the run record, whose objects list their members in
// byte order of the keys. An absent `content` of an assistant message is
// written null; absent `tool_calls` are left out (an empty list is written
// as an empty array).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::ai::messages {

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

// One call of a tool that a model asked for. `arguments` is the argument
// text exactly as the model sent it (a JSON document not parsed yet); it is
// written as a JSON string, never embedded.
struct ToolCall {
  std::string id;  // chosen by the provider or the model; the answer carries it back
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

// The definition of one tool offered to the model. Providers translate it
// into their own format; it has no JSON form of its own.
struct Tool {
  std::string name;
  std::string description;
  wire::Value parameters;  // JSON Schema of the arguments
  bool operator==(const Tool&) const = default;
};

// One chat message. Every `Tool` message answers a `ToolCall` of an earlier
// `Assistant` message with the same id, and the answers follow the calls in
// the order of the calls.
struct Message {
  // The system prompt.
  struct System {
    std::string content;
    bool operator==(const System&) const = default;
  };
  // The user's turn, or a user entry restored from the chat memory.
  struct User {
    std::string content;
    bool operator==(const User&) const = default;
  };
  // A model reply: text, tool calls, or both.
  struct Assistant {
    std::optional<std::string> content;
    std::optional<std::vector<ToolCall>> tool_calls;
    bool operator==(const Assistant&) const = default;
  };
  // The answer to one tool call.
  struct Tool {
    std::string tool_call_id;
    std::string content;
    bool operator==(const Tool&) const = default;
  };

  std::variant<System, User, Assistant, Tool> value = User{};

  static Message system(std::string content) { return Message{System{std::move(content)}}; }
  static Message user(std::string content) { return Message{User{std::move(content)}}; }
  static Message assistant(std::optional<std::string> content,
                           std::optional<std::vector<ToolCall>> tool_calls = std::nullopt) {
    return Message{Assistant{std::move(content), std::move(tool_calls)}};
  }
  static Message tool(std::string tool_call_id, std::string content) {
    return Message{Tool{std::move(tool_call_id), std::move(content)}};
  }

  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  bool operator==(const Message&) const = default;
};

const wire::RecordInfo<ToolCall>& wire_info(wire::Tag<ToolCall>);
const wire::UnionInfo<Message>& wire_info(wire::Tag<Message>);

}  // namespace ravlin::ai::messages

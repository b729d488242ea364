/*
 * Finds tool calls and tool answers that do not pair up in a conversation, and renders a
 * conversation as short strings for comparison. The check over entries copies out their plain
 * messages and passes them to the check over messages, so both give the same positions. Problems
 * come back as text in list order, so one run shows them all.
 */
#include "evolve/agent/pairing.hpp"

#include <fmt/format.h>

namespace ravlin::evolve::agent::testing {

using ai::messages::Message;

std::vector<std::string> pairing_problems(const std::vector<Message>& messages) {
  std::vector<std::string> problems;
  std::size_t i = 0;
  while (i < messages.size()) {
    const Message& message = messages[i++];
    if (const auto* tool = message.get_if<Message::Tool>()) {
      // Matching answers are consumed by the loop over the calls below, so a tool message seen
      // here is a stray. The index has already moved on, hence i - 1.
      problems.push_back(fmt::format("message {}: answer to {} without its call", i - 1, tool->tool_call_id));
      continue;
    }
    const auto* assistant = message.get_if<Message::Assistant>();
    if (assistant == nullptr || !assistant->tool_calls) continue;
    for (const ai::messages::ToolCall& call : *assistant->tool_calls) {
      const auto* answer = i < messages.size() ? messages[i].get_if<Message::Tool>() : nullptr;
      // A mismatch leaves i where it is, because the message may answer the next call. With calls
      // a, b and only an answer to b, a is reported and b still matches.
      if (answer == nullptr || answer->tool_call_id != call.id) {
        problems.push_back(fmt::format("message {}: call {} has no answer in its place", i, call.id));
        continue;
      }
      ++i;
    }
  }
  return problems;
}

std::vector<std::string> pairing_problems(const std::vector<EvolutionMessage>& entries) {
  std::vector<Message> messages;
  for (const EvolutionMessage& entry : entries) messages.push_back(entry.message);
  return pairing_problems(messages);
}

std::vector<std::string> outline(const std::vector<EvolutionMessage>& entries) {
  std::vector<std::string> out;
  for (const EvolutionMessage& entry : entries) {
    const Message& m = entry.message;
    if (m.get_if<Message::System>()) {
      out.push_back("system");
    } else if (const auto* user = m.get_if<Message::User>()) {
      out.push_back("user:" + user->content);
    } else if (const auto* tool = m.get_if<Message::Tool>()) {
      out.push_back("tool:" + tool->tool_call_id + "=" + tool->content);
    } else {
      // Only an assistant message is left at this point; std::get would throw for another kind.
      const auto& a = std::get<Message::Assistant>(m.value);
      std::string ids;
      if (a.tool_calls) {
        for (const auto& call : *a.tool_calls) ids += (ids.empty() ? "" : ",") + call.id;
      }
      out.push_back("assistant:" + a.content.value_or("") + "|" + ids);
    }
  }
  return out;
}

}  // namespace ravlin::evolve::agent::testing

/*
 * Works out how many output tokens a model call may ask for, and shrinks the conversation while
 * that number is too small. Each pass of the loop measures the text that the retention filter
 * would send, not the stored conversation, and compares the resulting output cap with a floor.
 * Below the floor, the oldest keyed tool answer is dropped and the measuring starts again.
 * Measuring works on a copy, while dropping edits the caller's vector, and those edits remain even
 * when the call ends in a failure.
 */
#include "evolve/agent/context_budget.hpp"

#include <algorithm>

#include "ai/model_capabilities.hpp"
#include "logging/log.hpp"
#include "summarize/token_budgets.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::agent::context_budget {

namespace {

constexpr std::string_view kTarget = "ravlin::evolve::context_budget";

using ai::messages::Message;

struct Measure {
  std::size_t text_bytes = 0;
  std::uint32_t available = 0;
};

// The conversation is const, so the messages moved out in the loop belong to the filter's result
// and the stored ones stay whole.
Measure measure(const std::vector<EvolutionMessage>& conversation, std::uint64_t iteration, bool build_ran,
                std::uint32_t max_output_tokens, std::uint32_t window, retention::MemoryStrategy strategy) {
  std::vector<Message> active;
  for (EvolutionMessage& entry : retention::filter_evolution_messages(conversation, iteration, build_ran, strategy)) {
    active.push_back(std::move(entry.message));
  }
  const std::string text = estimate_messages_prompt_text(active);
  const auto allocation = summarize::token_budgets::compute_token_allocation(text, max_output_tokens, window);
  return Measure{text.size(), allocation.output_cap};
}

// The oldest tool answer that has a retention key.
std::optional<std::size_t> oldest_keyed_answer(const std::vector<EvolutionMessage>& conversation) {
  // Entries are in conversation order, so the first match is the oldest. The tool check matters to
  // drop, which reads the tool message without testing for null.
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    if (conversation[i].key && conversation[i].message.get_if<Message::Tool>() != nullptr) return i;
  }
  return std::nullopt;
}

// Whether the entry is an assistant message that holds only the call with
// this id, and no text.
bool only_asks_for(const EvolutionMessage& entry, const std::string& call_id) {
  const auto* assistant = entry.message.get_if<Message::Assistant>();
  if (assistant == nullptr || !assistant->tool_calls || assistant->tool_calls->size() != 1) return false;
  if (assistant->tool_calls->front().id != call_id) return false;
  // Text of nothing but white space counts as no text, so such a message may go with its answer.
  return !assistant->content || utils::trim_unicode(*assistant->content).empty();
}

// The index must be that of a tool answer. Only the entry directly before it is looked at: if one
// message asks for calls a and b, the answer to b follows the answer to a, so b gets the note
// instead of being erased.
void drop(std::vector<EvolutionMessage>& conversation, std::size_t index) {
  // A copy, because the message that holds the id is erased or overwritten below.
  const std::string call_id = conversation[index].message.get_if<Message::Tool>()->tool_call_id;
  if (index > 0 && only_asks_for(conversation[index - 1], call_id)) {
    // The end is exclusive: for an answer at index 5 this erases entries 4 and 5.
    conversation.erase(conversation.begin() + static_cast<std::ptrdiff_t>(index - 1),
                       conversation.begin() + static_cast<std::ptrdiff_t>(index + 1));
    return;
  }
  // The call stays in its message, so it keeps an answer: a note in place
  // of the result, without a key (it is never picked again).
  conversation[index].message = Message::tool(call_id, std::string(retention::kOmittedAnswer));
  conversation[index].key.reset();
}

}  // namespace

std::string estimate_messages_prompt_text(const std::vector<ai::messages::Message>& messages) {
  std::string text;
  for (const Message& message : messages) {
    if (const auto* system = message.get_if<Message::System>()) {
      text += system->content;
      text += '\n';
    } else if (const auto* user = message.get_if<Message::User>()) {
      text += user->content;
      text += '\n';
    } else if (const auto* tool = message.get_if<Message::Tool>()) {
      text += tool->content;
      text += '\n';
    } else if (const auto* assistant = message.get_if<Message::Assistant>()) {
      if (assistant->content) text += *assistant->content;
      if (assistant->tool_calls) {
        for (const ai::messages::ToolCall& call : *assistant->tool_calls) {
          text += call.name;
          text += '\n';
          text += call.arguments;
          text += '\n';
        }
      }
      text += '\n';
    }
  }
  return text;
}

Result<std::uint32_t> ensure_meaningful_completion_budget(std::vector<EvolutionMessage>& conversation,
                                                          std::uint64_t iteration, bool build_ran,
                                                          std::string_view model, std::uint32_t max_output_tokens) {
  return ensure_meaningful_completion_budget(conversation, iteration, build_ran, model, max_output_tokens,
                                             retention::memory_strategy_from_settings());
}

Result<std::uint32_t> ensure_meaningful_completion_budget(std::vector<EvolutionMessage>& conversation,
                                                          std::uint64_t iteration, bool build_ran,
                                                          std::string_view model, std::uint32_t max_output_tokens,
                                                          retention::MemoryStrategy strategy) {
  // A caller that asks for 500 tokens needs room for just 500; one that asks for 8000 needs 1024.
  const std::uint32_t floor = std::min<std::uint32_t>(max_output_tokens, 1024);
  const std::uint32_t window = ai::model_capabilities::capabilities_for_model(model).context_window;
  int removals = 0;
  for (;;) {
    const Measure m = measure(conversation, iteration, build_ran, max_output_tokens, window, strategy);
    // With a maximum of 8000, 3000 available tokens pass the floor and are returned as 3000, while
    // 900 lead to a drop.
    if (m.available >= floor) return std::min(max_output_tokens, m.available);
    const auto index = conversation.empty() ? std::nullopt : oldest_keyed_answer(conversation);
    if (!index) {
      return fail(
          "Context window is full ({}/{} tokens estimated for input) with only {} completion tokens left. "
          "Compaction could not free enough room for a meaningful response. Try a shorter prompt or a model with a "
          "larger context window.",
          m.text_bytes / 4, window, m.available);
    }
    // Tested after measuring, so a 32nd drop that frees enough room still succeeds; the failure
    // comes when the measurement after it is still too low.
    if (removals == kMaxCompactions) {
      return fail(
          "Context window remained too full after compaction; stopping before sending a truncated-completion "
          "request.");
    }
    drop(conversation, *index);
    logging::warn(kTarget,
                  "Context pressure: dropped oldest keyed tool result to free completion budget (had {} output tokens "
                  "available)",
                  m.available);
    ++removals;
  }
}

}  // namespace ravlin::evolve::agent::context_budget

/*
 * Builds the list of messages for one model call from the whole conversation, which it never
 * changes. A mark per entry is cleared in turn by age, by the first build check and by a newer
 * entry with the same key; the entries still marked are then copied and passed to the pairing
 * step. Pairing comes last because the marks are set entry by entry and can part a call from its
 * answer.
 */
#include "evolve/agent/retention.hpp"

#include <optional>
#include <string>
#include <unordered_set>

#include "env/config.hpp"

namespace ravlin::evolve::agent::retention {

namespace {

using ai::messages::Message;

bool key_starts_with(const EvolutionMessage& entry, std::string_view prefix) {
  return entry.key && entry.key->starts_with(prefix);
}

// Retention other than Recent never runs out. With keep_iterations 2, an entry made in iteration 3
// is sent through iteration 5 (age 2) and left out from 6 on.
bool retained(const EvolutionMessage& entry, std::uint64_t iteration) {
  const auto* recent = std::get_if<Retention::Recent>(&entry.retention.value);
  if (recent == nullptr) return true;
  // The unsigned difference would wrap for an entry stamped later than this iteration; such an
  // entry gets age 0.
  const std::uint64_t age = iteration > entry.created_iteration ? iteration - entry.created_iteration : 0;
  return age <= recent->keep_iterations;
}

const std::vector<ai::messages::ToolCall>* tool_calls_of(const EvolutionMessage& entry) {
  const auto* assistant = entry.message.get_if<Message::Assistant>();
  if (assistant == nullptr || !assistant->tool_calls || assistant->tool_calls->empty()) return nullptr;
  return &*assistant->tool_calls;
}

// Gives every call of a sent assistant message its answer, right after the
// message and in call order, and drops answers without a sent call.
std::vector<EvolutionMessage> pair_calls_with_answers(const std::vector<EvolutionMessage>& conversation,
                                                      std::vector<EvolutionMessage> selected) {
  // Collected from the whole conversation, not the selection, to tell an answer that was left out
  // from one that never existed.
  std::unordered_set<std::string> answered;
  for (const EvolutionMessage& entry : conversation) {
    if (const auto* tool = entry.message.get_if<Message::Tool>()) answered.insert(tool->tool_call_id);
  }
  std::vector<EvolutionMessage> out;
  out.reserve(selected.size());
  std::size_t i = 0;
  while (i < selected.size()) {
    EvolutionMessage& entry = selected[i++];
    if (entry.message.get_if<Message::Tool>() != nullptr) continue;  // an answer without its call
    const auto* calls = tool_calls_of(entry);
    if (calls == nullptr) {
      out.push_back(std::move(entry));
      continue;
    }
    // The answers sent for this message: the run of answers that follows it.
    const std::size_t first_answer = i;
    while (i < selected.size() && selected[i].message.get_if<Message::Tool>() != nullptr) ++i;
    // Each answer is used once, so two calls with the same id take two different answers.
    std::vector<bool> used(i - first_answer, false);
    // The stamp and the call list are copied before entry is moved away, since calls points into
    // its message.
    const std::uint64_t created = entry.created_iteration;
    const std::vector<ai::messages::ToolCall> call_list = *calls;
    out.push_back(std::move(entry));
    for (const ai::messages::ToolCall& call : call_list) {
      std::optional<std::size_t> found;
      for (std::size_t k = first_answer; k < i && !found; ++k) {
        if (!used[k - first_answer] && selected[k].message.get_if<Message::Tool>()->tool_call_id == call.id) {
          found = k;
        }
      }
      if (found) {
        used[*found - first_answer] = true;
        out.push_back(std::move(selected[*found]));
      } else {
        const std::string_view note = answered.contains(call.id) ? kOmittedAnswer : kNotRunAnswer;
        out.push_back(
            EvolutionMessage{Message::tool(call.id, std::string(note)), Retention::permanent(), created, std::nullopt});
      }
    }
  }
  return out;
}

}  // namespace

MemoryStrategy memory_strategy_from_settings() {
  return env::config::RavlinEnvSettings::resolve().evolution_memory_strategy == "none" ? MemoryStrategy::None
                                                                                       : MemoryStrategy::Retention;
}

std::vector<EvolutionMessage> filter_evolution_messages(const std::vector<EvolutionMessage>& conversation,
                                                        std::uint64_t iteration, bool build_ran) {
  return filter_evolution_messages(conversation, iteration, build_ran, memory_strategy_from_settings());
}

std::vector<EvolutionMessage> filter_evolution_messages(const std::vector<EvolutionMessage>& conversation,
                                                        std::uint64_t iteration, bool build_ran,
                                                        MemoryStrategy strategy) {
  // Pairing runs even with the selection off: a call that never got an answer still needs its
  // note.
  if (strategy == MemoryStrategy::None) return pair_calls_with_answers(conversation, conversation);

  std::vector<bool> kept(conversation.size());
  for (std::size_t i = 0; i < conversation.size(); ++i) kept[i] = retained(conversation[i], iteration);

  // Thoughts made before the first build check are stale once a build ran.
  if (build_ran) {
    // The size means that no build check was found, and then no thought is dropped. With thoughts
    // at 0 and 4 and the first build check at 3, only the one at 0 goes.
    std::size_t first_build = conversation.size();
    for (std::size_t i = 0; i < conversation.size(); ++i) {
      if (key_starts_with(conversation[i], "build_check_")) {
        first_build = i;
        break;
      }
    }
    for (std::size_t i = 0; i < first_build && first_build < conversation.size(); ++i) {
      if (kept[i] && key_starts_with(conversation[i], "think_")) kept[i] = false;
    }
  }

  // Only the newest kept entry of each key.
  std::unordered_set<std::string> seen;
  // Walks from the end, so the first entry seen of a key is the newest. Entries already dropped
  // are skipped before they can claim a key, so an older one still marked stays.
  for (std::size_t i = conversation.size(); i-- > 0;) {
    if (!kept[i] || !conversation[i].key) continue;
    if (!seen.insert(*conversation[i].key).second) kept[i] = false;
  }

  std::vector<EvolutionMessage> selected;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    if (kept[i]) selected.push_back(conversation[i]);
  }
  return pair_calls_with_answers(conversation, std::move(selected));
}

}  // namespace ravlin::evolve::agent::retention

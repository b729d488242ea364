#pragma once
// Room for the answer: before each model call the agent makes sure that the
// messages it is about to send leave the model enough of its context window
// to answer usefully. When they do not, the oldest keyed tool results are
// dropped from the conversation for good, one at a time, until they do.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/messages.hpp"
#include "evolve/agent/retention.hpp"
#include "evolve/evolution_message.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::agent::context_budget {

// At most this many tool results are dropped for one call.
inline constexpr int kMaxCompactions = 32;

// The text whose size stands for the prompt: each system, user and tool text
// followed by a line feed; an assistant message as its text, then each tool
// call's name and arguments on lines of their own, then a line feed.
std::string estimate_messages_prompt_text(const std::vector<ai::messages::Message>& messages);

// The output tokens to ask for on this call: at most `max_output_tokens`, and
// at least the smaller of it and 1024. Compacts the conversation while the
// room is smaller: the oldest keyed tool answer goes, together with the
// assistant message that asked for it when that message holds only that one
// call and no text; an answer whose message holds more (other calls, or text)
// keeps its place with a note that it was dropped, so every call keeps an
// answer. Fails when no keyed answer is left to drop or after 32 drops.
Result<std::uint32_t> ensure_meaningful_completion_budget(std::vector<EvolutionMessage>& conversation,
                                                          std::uint64_t iteration, bool build_ran,
                                                          std::string_view model, std::uint32_t max_output_tokens);
Result<std::uint32_t> ensure_meaningful_completion_budget(std::vector<EvolutionMessage>& conversation,
                                                          std::uint64_t iteration, bool build_ran,
                                                          std::string_view model, std::uint32_t max_output_tokens,
                                                          retention::MemoryStrategy strategy);

}  // namespace ravlin::evolve::agent::context_budget

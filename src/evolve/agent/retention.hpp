#pragma once
// Which entries of a run's conversation the model sees on a call. The
// conversation only grows; each call sends a selection of it: entries whose
// retention has run out stay behind, thoughts from before the first build
// check are dropped once a build has run, and among entries with one key
// only the newest is sent. The environment setting
// RAVLIN_EVOLUTION_MEMORY_STRATEGY = "none" turns the selection off.
//
// Every tool call of an assistant message that is sent gets an answer in the
// selection, right after the message and in the order of the calls, and no
// answer is sent without its call: endpoints refuse a conversation that
// breaks this pairing. An answer that the selection left out is replaced by
// a short note saying so, and a call that never got an answer (the rest of a
// response after a refused `done`) by a note saying it was not run.

#include <cstdint>
#include <string_view>
#include <vector>

#include "evolve/evolution_message.hpp"

namespace ravlin::evolve::agent::retention {

enum class MemoryStrategy {
  Retention,  // the selection above
  None,       // every entry, every time
};

// The strategy the environment settings name now: exactly "none" turns the
// selection off, any other value keeps it.
MemoryStrategy memory_strategy_from_settings();

// The answer that stands in for one the selection left out.
inline constexpr std::string_view kOmittedAnswer = "[earlier tool result omitted to save context]";
// The answer that stands in for a call that never got one.
inline constexpr std::string_view kNotRunAnswer = "[not executed: an earlier call in this response ended the turn]";

// The entries sent in this iteration, copied, in conversation order; the
// strategy is read from the environment settings.
std::vector<EvolutionMessage> filter_evolution_messages(const std::vector<EvolutionMessage>& conversation,
                                                        std::uint64_t iteration, bool build_ran);
std::vector<EvolutionMessage> filter_evolution_messages(const std::vector<EvolutionMessage>& conversation,
                                                        std::uint64_t iteration, bool build_ran,
                                                        MemoryStrategy strategy);

}  // namespace ravlin::evolve::agent::retention

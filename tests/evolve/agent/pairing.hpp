#pragma once
// Checks what endpoints require of a message list: every tool call of an
// assistant message is answered by the tool messages right after it, in the
// order of the calls, and every tool message answers such a call.

#include <string>
#include <vector>

#include "ai/messages.hpp"
#include "evolve/evolution_message.hpp"

namespace ravlin::evolve::agent::testing {

// One line per broken pairing; empty when the list is sound.
std::vector<std::string> pairing_problems(const std::vector<ai::messages::Message>& messages);
std::vector<std::string> pairing_problems(const std::vector<EvolutionMessage>& entries);

// A short form of a message list for comparisons: "system", "user:<text>",
// "assistant:<text>|<id>,<id>", "tool:<id>=<text>".
std::vector<std::string> outline(const std::vector<EvolutionMessage>& entries);

}  // namespace ravlin::evolve::agent::testing

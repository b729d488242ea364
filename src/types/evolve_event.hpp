#pragma once
// How each progress event of an agent run is made: one constructor per kind,
// with the fixed summary (the short line the user sees), raw text (the
// detailed text) and structured detail of that kind.
//
// Every constructor takes the run's start first (its clock gives the time
// stamp, utils::RunStart) and, except `start`, the
// iteration in progress (optional for `error`, `info` and `analyzing`).
// Texts cut to a number of bytes are cut on a character boundary with "..."
// appended, unless a constructor says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_types/evolve_event.hpp"
#include "utils/time.hpp"

namespace ravlin::types {

using shared_types::EvolveEvent;

using utils::RunStart;

namespace evolve_event {

using Iteration = std::uint64_t;

// "Starting AI evolution..."; the only event without an iteration.
EvolveEvent start(const RunStart& run, std::string_view model, std::string_view request);
// "Processing iteration {}..."; `active_messages`: messages sent this time.
EvolveEvent iteration(const RunStart& run, Iteration it, std::size_t active_messages);
// Summary: the thought's first sentence, or a line chosen by the category
// when the thought is blank.
EvolveEvent thinking(const RunStart& run, Iteration it, std::string_view category, std::string_view thought);
EvolveEvent reading(const RunStart& run, Iteration it, std::string_view path);
EvolveEvent search_packages(const RunStart& run, Iteration it, std::string_view query,
                            const std::vector<std::string>& names);
// A text edit of a file.
EvolveEvent editing(const RunStart& run, Iteration it, std::string_view path);
// A structural edit of a Nix file.
EvolveEvent editing_semantic(const RunStart& run, Iteration it, const shared_types::SemanticFileEdit& edit);
// One chunk of streamed build output (not batched).
EvolveEvent build_output(const RunStart& run, Iteration it, std::string_view chunk);
EvolveEvent build_pass(const RunStart& run, Iteration it, std::uint64_t attempt);
// Carries the tail of the output (at most 6000 bytes plus "...").
EvolveEvent build_fail(const RunStart& run, Iteration it, std::uint64_t attempt, std::string_view output);
// `summary`: what the call does, for the user (evolve::tools::tool_call_summary);
// `sanitized_args`: the arguments with secrets removed, as shown to the user.
EvolveEvent tool_call(const RunStart& run, Iteration it, std::string_view tool, std::string summary,
                      const wire::Value& sanitized_args, std::string_view args_summary);
EvolveEvent api_request(const RunStart& run, Iteration it);
// `tokens`: this call; `total`: the run so far; `limit`: the iteration limit.
EvolveEvent api_response(const RunStart& run, Iteration it, std::uint32_t tokens, std::uint32_t total,
                         std::uint32_t budget, std::uint64_t limit);
EvolveEvent complete(const RunStart& run, Iteration it, std::string_view summary,
                     shared_types::EvolutionTelemetry telemetry, std::optional<std::string> conversational_response);
// Summary "Error: " and the summary text cut to 100 bytes (no "...").
EvolveEvent error(const RunStart& run, std::optional<Iteration> it, std::string_view summary, std::string_view raw);
EvolveEvent info(const RunStart& run, std::optional<Iteration> it, std::string_view text);
// The "summarizing" event sent before the changes are summarised.
EvolveEvent analyzing(const RunStart& run, std::optional<Iteration> it);
EvolveEvent question(const RunStart& run, Iteration it, std::string_view question,
                     std::optional<std::vector<std::string>> choices, shared_types::QuestionKind kind);
EvolveEvent answered(const RunStart& run, Iteration it, std::string_view answer);
EvolveEvent narration(const RunStart& run, Iteration it, std::string_view text);
// A batch of streamed model text.
EvolveEvent stream_delta(const RunStart& run, Iteration it, std::string_view text);
// The model's stream broke and is restarted.
EvolveEvent stream_reset(const RunStart& run, Iteration it);

}  // namespace evolve_event

}  // namespace ravlin::types

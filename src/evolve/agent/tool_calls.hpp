#pragma once
// What the agent does around each tool call a model asks for: the arguments
// are fitted to the tool's schema with secret text hidden, summarised for the
// run record, and keyed when the tool only reads (so an identical repeat can
// be recognised); the result becomes the tool answer the model sees, the
// run's build and completion bookkeeping moves on, and the answer enters the
// conversation with a retention that fits its tool.
//
// The completion rule: a run that edited something may only finish after a
// passing `build_check`; a `done` before that is refused with texts that grow
// more insistent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ai/messages.hpp"
#include "evolve/evolution.hpp"
#include "evolve/evolution_message.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/time.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::agent::tool_calls {

// The run's progress towards an accepted `done`.
struct DoneVerification {
  // What the model was shown of the latest failed build check; cleared by a
  // passing one.
  std::optional<std::string> last_build_failure;
  // `done` calls refused since the latest build check result.
  std::uint64_t rejected_done_count = 0;
  // A build check passed and nothing was edited since.
  bool build_verified = false;
  bool operator==(const DoneVerification&) const = default;
};

enum class Outcome {
  Continue,            // go on with the next call
  Complete,            // an accepted `done`: the run finishes
  RejectedCompletion,  // a refused `done`: the remaining calls are skipped
};

// The tools whose calls only read (their traits in the tool table), and so
// get a repeat key.
bool is_read_only_tool(std::string_view tool_name);

// A copy of the arguments coerced to the tool's schema (unknown tools: left
// as they are) with the secret text the tool's traits name hidden (for
// `ensure_secret`, a "content" member of a "scaffold" object becomes
// "[REDACTED]"). This copy is what is logged, recorded, sent in the
// tool-call event, keyed for repeats and executed.
wire::Value sanitize_tool_args(std::string_view tool_name, const wire::Value& arguments);

// `key="text", key=1` for an object (keys in order, texts cut to 50 bytes),
// the compact JSON of anything else.
std::string summarize_args(const wire::Value& arguments);

// Compact JSON with the members of every object sorted by key.
std::string canonical_json(const wire::Value& value);

// "<tool>:<canonical arguments>" for a read-only tool, none otherwise.
std::optional<std::string> repeat_call_key(std::string_view tool_name, const wire::Value& arguments);

// The short text recorded for the call, and whether it succeeded.
std::pair<std::string, bool> summarize_result(const tools::ToolResult& result);

// The retention of a tool's answer in the context.
Retention retention_for_tool(std::string_view tool_name);

// What a call that returned a result changes in the run, by its tool's
// traits: an edit marks the run as edited; after a tool that may make earlier
// reads stale (an edit, a build check) the record of read-only calls starts
// afresh.
void note_result(std::string_view tool_name, bool& edit_made,
                 std::unordered_map<std::string, std::uint64_t>& repeat_map);

// The answer as a conversation entry of this iteration.
EvolutionMessage store_tool_result(ai::messages::Message message, std::string_view tool_name, std::uint64_t iteration,
                                   std::optional<std::string> key);

struct Processed {
  ai::messages::Message message;  // the Tool answer for the call
  Outcome outcome = Outcome::Continue;
};

// Turns one tool result into the answer for the call and keeps the run's
// bookkeeping: edits, thoughts, summary and state on the record, the build
// attempts and the completion rule. A question result is never passed here
// (the loop asks the user itself); passing one ends the process.
Processed process_tool_result(const std::string& tool_call_id, const tools::ToolResult& result,
                              evolution::Evolution& evolution, DoneVerification& done, std::uint64_t& build_attempts,
                              std::uint64_t build_attempts_limit, const utils::RunStart& run, std::uint64_t iteration);

// Build output as the model gets it: lock-file notices and dirty-tree
// warnings dropped; beyond 6000 bytes, the part from the last "error:" line
// (or the last 80 lines) with a note of what was left out, both ends kept
// when even that is too long.
std::string truncate_build_output_for_model(std::string_view output);

}  // namespace ravlin::evolve::agent::tool_calls

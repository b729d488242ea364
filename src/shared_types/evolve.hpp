#pragma once
// Records of one evolution (a run of the AI agent on the user's request) and
// of the routing session around it: the full run record `Evolution` with its
// parts, the persisted `EvolveSession`, its projection `EvolveState` for the
// front end, and the acknowledgement of a cancel request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared_types/history_rows.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

// Lifecycle state of an evolution.
enum class EvolutionState {
  Pending,
  Loading,
  Generated,
  Applied,
  Committed,
  Failed,
  Conversational,
  LimitReached,
};

// One text edit recorded for a run.
struct FileEdit {
  std::string path;
  std::string search;
  std::string replace;
  bool operator==(const FileEdit&) const = default;
};

// One entry of the agent's reasoning log.
struct ThinkingEntry {
  std::int64_t timestamp_ms = 0;  // since the start of the run
  std::uint64_t iteration = 0;
  std::string category;
  std::string content;
  bool operator==(const ThinkingEntry&) const = default;
};

// One entry of the tool-call activity log.
struct ToolCallRecord {
  std::int64_t timestamp_ms = 0;  // since the start of the run
  std::uint64_t iteration = 0;
  std::string tool;
  std::string args_summary;
  std::string result_summary;
  bool success = false;
  bool operator==(const ToolCallRecord&) const = default;
};

// The agent's answer to a build check that failed ends with this advice to
// the model; the feedback service finds the last failed build of a run by it.
inline constexpr std::string_view kFailedBuildCheckAdvice =
    "Use the 'think' tool to analyze the error, then fix the issue and run build_check again.";

// The record of one run. Stored as its JSON text under "evolveMetadata" and
// read back by the feedback service. Each of its `messages` is a conversation
// entry: {"created_iteration", "key", "message": {"role", "content", ...},
// "retention"}.
struct Evolution {
  std::string id;
  std::int64_t created_at = 0;
  EvolutionState state = EvolutionState::Pending;
  std::string prompt;
  std::vector<FileEdit> edits;
  std::optional<std::string> commit_hash;
  std::optional<std::string> summary;
  std::vector<wire::Value> messages;  // the conversation, message by message
  std::vector<ThinkingEntry> thinking;
  std::vector<ToolCallRecord> tool_calls;
  std::uint32_t total_tokens = 0;
  std::uint64_t iterations = 0;
  std::uint64_t build_attempts = 0;
  std::optional<std::string> changes_summary;
  std::optional<std::string> suggested_commit_message;
  bool operator==(const Evolution&) const = default;
};

// The persisted routing session of the current change ("evolve-state.json").
// The default value, every field absent, means no change is under way.
// Read from an object (every key optional) or an array (fields by position,
// the array may stop after any of them).
struct EvolveSession {
  std::optional<std::int64_t> evolution_id;
  std::optional<std::int64_t> current_changeset_id;
  std::optional<std::string> backup_branch;
  std::optional<std::string> rollback_branch;
  std::optional<std::string> rollback_store_path;
  std::optional<std::int64_t> rollback_changeset_id;
  std::optional<EvolutionState> last_evolution_state;
  bool operator==(const EvolveSession&) const = default;
};

// Step of the front end's evolve widget.
enum class EvolveStep { Begin, Evolve, Commit, ManualEvolve, ManualCommit };

// The session as projected for the front end, with the two derived values.
// Payload of "evolve_state_changed"; never persisted.
struct EvolveState {
  std::optional<std::int64_t> evolution_id;
  std::optional<std::int64_t> current_changeset_id;
  bool committable = false;
  std::optional<std::string> backup_branch;
  std::optional<std::string> rollback_branch;
  std::optional<std::string> rollback_store_path;
  std::optional<std::int64_t> rollback_changeset_id;
  EvolveStep step = EvolveStep::Begin;
  std::optional<EvolutionState> last_evolution_state;
  bool operator==(const EvolveState&) const = default;
};

struct EvolveCancelResult {
  bool ok = false;
  std::string message;
  bool operator==(const EvolveCancelResult&) const = default;
};

// Projects a session for the front end. `changes` are the raw change rows of
// the current diff and `built` is the state container's built check over
// them (the working tree is the one last built and activated):
// committable = built; step = commit/evolve while the session has an
// evolution, else manualCommit/manualEvolve while there are changes, else
// begin (even when committable). The session's fields are copied unchanged.
EvolveState project_evolve_session(const EvolveSession& session, std::span<const Change> changes, bool built);

// Whether emitting this projection also clears the agent's session chat
// memory: at step "begin", unless the last run was conversational.
bool projection_clears_chat_memory(const EvolveState& state);

const wire::EnumInfo<EvolutionState>& wire_info(wire::Tag<EvolutionState>);
const wire::RecordInfo<FileEdit>& wire_info(wire::Tag<FileEdit>);
const wire::RecordInfo<ThinkingEntry>& wire_info(wire::Tag<ThinkingEntry>);
const wire::RecordInfo<ToolCallRecord>& wire_info(wire::Tag<ToolCallRecord>);
const wire::RecordInfo<Evolution>& wire_info(wire::Tag<Evolution>);
const wire::RecordInfo<EvolveSession>& wire_info(wire::Tag<EvolveSession>);
const wire::EnumInfo<EvolveStep>& wire_info(wire::Tag<EvolveStep>);
const wire::RecordInfo<EvolveState>& wire_info(wire::Tag<EvolveState>);
const wire::RecordInfo<EvolveCancelResult>& wire_info(wire::Tag<EvolveCancelResult>);

}  // namespace ravlin::shared_types

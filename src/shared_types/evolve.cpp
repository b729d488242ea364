/*
 * Turns a persisted routing session into the snapshot the front end sees, and describes the evolve
 * records and enums for the wire layer. project_evolve_session copies the session and derives two
 * values from the caller's change rows and built flag; projection_clears_chat_memory then reads
 * the step and last run state from such a result, so it has to run after the projection. Neither
 * function touches shared state. Each wire_info overload builds one description on its first call,
 * keeps it in a function-local static and returns a reference to that same object afterwards.
 */
#include "shared_types/evolve.hpp"

namespace ravlin::shared_types {

using wire::field;

// Works on its arguments alone: the session supplies seven fields, and of the changes only whether
// there are any matters, not what the rows say. The fields are copied one by one, so a field added
// to both structs must be added here too; a missed one would stay at its default without a compile
// error.
EvolveState project_evolve_session(const EvolveSession& session, std::span<const Change> changes, bool built) {
  EvolveState state;
  state.evolution_id = session.evolution_id;
  state.current_changeset_id = session.current_changeset_id;
  state.committable = built;
  state.backup_branch = session.backup_branch;
  state.rollback_branch = session.rollback_branch;
  state.rollback_store_path = session.rollback_store_path;
  state.rollback_changeset_id = session.rollback_changeset_id;
  state.last_evolution_state = session.last_evolution_state;
  // The optional is tested for presence, not for its number, so an evolution id of 0 counts too.
  // It is tested before the changes: id 7 with an empty change list and built false still gives
  // Evolve.
  if (session.evolution_id) {
    state.step = built ? EvolveStep::Commit : EvolveStep::Evolve;
  } else if (!changes.empty()) {
    // Reached only without an evolution id: three change rows give ManualCommit when built is true
    // and ManualEvolve when it is false.
    state.step = built ? EvolveStep::ManualCommit : EvolveStep::ManualEvolve;
  } else {
    // With no evolution id, no changes and built true, the result has step Begin and committable
    // true, so neither value can be inferred from the other.
    state.step = EvolveStep::Begin;
  }
  return state;
}

// Takes the projection rather than the session, because step exists only there. The answer is just
// a verdict; the clearing itself is left to the caller.
bool projection_clears_chat_memory(const EvolveState& state) {
  // An absent last state compares unequal to Conversational, so a default EvolveState gives true.
  // Begin after a Conversational run gives false, which keeps the memory of a chat that changed
  // nothing.
  return state.step == EvolveStep::Begin && state.last_evolution_state != EvolutionState::Conversational;
}

// EvolveSession and Evolution both hold this enum and are both stored, so changing a name here
// changes the text that stored records use. The names are spelled out, not derived from the
// enumerators.
const wire::EnumInfo<EvolutionState>& wire_info(wire::Tag<EvolutionState>) {
  using S = EvolutionState;
  // Static because the function returns a reference; a plain local would be gone once the call
  // ends. The initialisation runs once even when several threads make the first call together.
  static const auto info = wire::enumeration<S>(
      "EvolutionState", "Evolution lifecycle state.",
      {
          {S::Pending, "pending", "Initial state before generation starts."},
          {S::Loading, "loading", "Currently generating/processing."},
          {S::Generated, "generated", "Generation complete, ready for review."},
          {S::Applied, "applied", "Changes have been applied (darwin-rebuild ran)."},
          {S::Committed, "committed", "Changes have been committed."},
          {S::Failed, "failed", "An error occurred."},
          {S::Conversational, "conversational",
           "Agent responded conversationally without making any environment changes."},
          {S::LimitReached, "limitReached",
           "Evolution was stopped because a safety limit was reached\n"
           "(iterations, build attempts, token budget, or stale progress).\n"
           "Distinguishes \"we cut it off\" from \"the agent finished\" so\n"
           "the eval harness can score runaways correctly."},
      });
  return info;
}

const wire::RecordInfo<FileEdit>& wire_info(wire::Tag<FileEdit>) {
  static const auto info = wire::record<FileEdit>("FileEdit", "",
                                                  {
                                                      field<&FileEdit::path>("path"),
                                                      field<&FileEdit::search>("search"),
                                                      field<&FileEdit::replace>("replace"),
                                                  });
  return info;
}

// The keys are camelCase while the members are snake_case, so timestamp_ms goes out as
// timestampMs. The key is separate text, so renaming a member leaves the JSON unchanged.
const wire::RecordInfo<ThinkingEntry>& wire_info(wire::Tag<ThinkingEntry>) {
  using T = ThinkingEntry;
  static const auto info = wire::record<T>(
      "ThinkingEntry", "A single thinking entry from the agent's reasoning process",
      {
          field<&T::timestamp_ms>("timestampMs", "When this thought occurred (ms since evolution start)"),
          field<&T::iteration>("iteration", "The iteration number when this thought occurred"),
          field<&T::category>("category", "Category of thinking (planning, analysis, debugging, etc.)"),
          field<&T::content>("content", "The actual thought content"),
      });
  return info;
}

// Shares the timestampMs and iteration keys with ThinkingEntry, and both clocks count from the
// start of the run, so entries of the two logs can be put in one order.
const wire::RecordInfo<ToolCallRecord>& wire_info(wire::Tag<ToolCallRecord>) {
  using T = ToolCallRecord;
  static const auto info = wire::record<T>(
      "ToolCallRecord", "A tool call record for the activity log",
      {
          field<&T::timestamp_ms>("timestampMs", "When this tool was called (ms since evolution start)"),
          field<&T::iteration>("iteration", "The iteration number"),
          field<&T::tool>("tool", "Tool name"),
          field<&T::args_summary>("argsSummary", "Tool arguments (simplified)"),
          field<&T::result_summary>("resultSummary", "Result summary"),
          field<&T::success>("success", "Whether the call succeeded"),
      });
  return info;
}

// Nests types described above: state, edits, thinking and toolCalls. The messages are raw wire
// values, so this table says nothing about their inner shape. As the record is stored and read
// back, a changed key would no longer match the records already stored.
const wire::RecordInfo<Evolution>& wire_info(wire::Tag<Evolution>) {
  using E = Evolution;
  static const auto info = wire::record<E>(
      "Evolution", "",
      {
          field<&E::id>("id"),
          field<&E::created_at>("createdAt"),
          field<&E::state>("state"),
          field<&E::prompt>("prompt"),
          field<&E::edits>("edits"),
          field<&E::commit_hash>("commitHash"),
          field<&E::summary>("summary"),
          field<&E::messages>("messages", "Full message history for context"),
          field<&E::thinking>("thinking", "Agent's thinking/reasoning log"),
          field<&E::tool_calls>("toolCalls", "Tool call activity log"),
          field<&E::total_tokens>("totalTokens", "Total tokens used"),
          field<&E::iterations>("iterations", "Number of iterations"),
          field<&E::build_attempts>("buildAttempts", "Number of build attempts"),
          field<&E::changes_summary>("changesSummary", "AI-generated summary of changes for preview"),
          field<&E::suggested_commit_message>("suggestedCommitMessage", "AI-generated commit message suggestion"),
      });
  return info;
}

// With or_default on all seven fields, any of them may be missing on reading, so an empty object
// yields the default session.
const wire::RecordInfo<EvolveSession>& wire_info(wire::Tag<EvolveSession>) {
  using S = EvolveSession;
  // The order of the entries matters as well as the keys, because an array is read by position:
  // [7, 12] means evolution_id 7 and current_changeset_id 12, with the other five absent. Swapping
  // entries or inserting one in the middle would give stored arrays another meaning.
  static const auto info = wire::record<S>("EvolveSession", "",
                                           {
                                               field<&S::evolution_id>("evolutionId").or_default(),
                                               field<&S::current_changeset_id>("currentChangesetId").or_default(),
                                               field<&S::backup_branch>("backupBranch").or_default(),
                                               field<&S::rollback_branch>("rollbackBranch").or_default(),
                                               field<&S::rollback_store_path>("rollbackStorePath").or_default(),
                                               field<&S::rollback_changeset_id>("rollbackChangesetId").or_default(),
                                               field<&S::last_evolution_state>("lastEvolutionState").or_default(),
                                           });
  return info;
}

const wire::EnumInfo<EvolveStep>& wire_info(wire::Tag<EvolveStep>) {
  using S = EvolveStep;
  static const auto info = wire::enumeration<S>(
      "EvolveStep", "Widget step derived from `EvolveState` fields.",
      {
          {S::Begin, "begin", "Initial prompt entry state."},
          {S::Evolve, "evolve", "AI evolution is in progress or ready for review."},
          {S::Commit, "commit", "Changes are built and ready to commit."},
          {S::ManualEvolve, "manualEvolve", "User is manually editing generated changes."},
          {S::ManualCommit, "manualCommit", "Manual changes are ready to commit."},
      });
  return info;
}

// Carries the seven session fields under the same keys, plus committable and step. Unlike in
// EvolveSession no field uses or_default, in keeping with a value that is computed and sent rather
// than loaded.
const wire::RecordInfo<EvolveState>& wire_info(wire::Tag<EvolveState>) {
  using S = EvolveState;
  // These texts are part of the description object, not source comments, so editing them changes
  // data that users of the description receive.
  static const auto info = wire::record<S>(
      "EvolveState",
      "The evolve routing state as projected for the frontend: the owned\n"
      "[`EvolveSession`] fields joined with the two derived values (`step`,\n"
      "`committable`).\n"
      "\n"
      "This is the wire/event type — it is computed by\n"
      "`state::evolve_state::project` and is never persisted or treated as a\n"
      "source of truth on its own. `step` and `committable` are always recomputed\n"
      "from live build/git state, so a value of this type is only a snapshot.",
      {
          field<&S::evolution_id>("evolutionId", "Active evolution database id."),
          field<&S::current_changeset_id>("currentChangesetId", "Active changeset id for the current repo state."),
          field<&S::committable>("committable",
                                 "Whether the current state has been successfully built and can be committed."),
          field<&S::backup_branch>("backupBranch", "Branch used to reset repo state on evolve failure."),
          field<&S::rollback_branch>("rollbackBranch", "Branch used to recover repo state during rollback."),
          field<&S::rollback_store_path>("rollbackStorePath",
                                         "Nix store path that should be reactivated during rollback."),
          field<&S::rollback_changeset_id>("rollbackChangesetId", "Changeset id associated with the rollback target."),
          field<&S::step>("step", "UI step derived from the session plus live build/git state."),
          field<&S::last_evolution_state>("lastEvolutionState",
                                          "Last terminal state observed for this routing session.")
              .marked_optional(),
      });
  return info;
}

const wire::RecordInfo<EvolveCancelResult>& wire_info(wire::Tag<EvolveCancelResult>) {
  using C = EvolveCancelResult;
  static const auto info = wire::record<C>("EvolveCancelResult", "Acknowledgement from `darwin_evolve_cancel`.",
                                           {
                                               field<&C::ok>("ok", "Whether the cancellation request was accepted."),
                                               field<&C::message>("message", "Human-readable cancellation result."),
                                           });
  return info;
}

}  // namespace ravlin::shared_types

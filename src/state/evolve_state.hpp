#pragma once
// The evolve session: which change the user is working on (its evolution,
// change set, the backup branch of the snapshot taken before it, and what a
// rollback needs), kept in "evolve-state.json" behind an observable. The
// front end never sees the session itself: every save, clear and refresh
// sends its projection `EvolveState` as "evolve_state_changed".
//
// Before every save, clear and refresh a stale session is dropped: one whose
// snapshot was not taken on the commit that is HEAD now. When the projection
// falls back to "begin" (and the last run was no conversational reply) a new
// conversation begins: the listeners registered with `on_new_conversation`
// (the agent's session chat memory) are told, so that a new change does not
// carry the talk about the last one.

#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "shared_types/evolve.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/error.hpp"

namespace ravlin::state::evolve_state {

inline constexpr std::string_view kStateFile = "evolve-state.json";
inline constexpr std::string_view kChangedEvent = "evolve_state_changed";

using SessionObservable = observable::Observable<shared_types::EvolveSession>;

// Loads "evolve-state.json" (missing: the empty session) into an observable
// whose one subscriber rewrites the file. Fails when the data folder cannot
// be resolved or the file cannot be read. Contents that are not JSON, or do
// not read as a session, are moved aside with a warning and give the empty
// session.
Result<SessionObservable> load_observable(const platform::AppHandle& app);

// The registered session, or else the one in the file (the empty session
// when there is none that reads).
shared_types::EvolveSession get_session(const platform::AppHandle& app);

// Stores the session (through the observable when registered, else straight
// into the file). Failures are dropped.
void write_session(const platform::AppHandle& app, const shared_types::EvolveSession& session);

// Replaces the session by the empty session when its snapshot branch (the
// rollback branch, else the backup branch) was not taken on today's HEAD.
// Logs one warning when it does.
void clear_stale_session(const platform::AppHandle& app, shared_types::EvolveSession& session);

// Builds the projection for the changes, sends it as "evolve_state_changed",
// tells the new-conversation listeners when the projection starts a new
// conversation, and returns it.
shared_types::EvolveState emit_projection(const platform::AppHandle& app, const shared_types::EvolveSession& session,
                                          std::span<const shared_types::Change> changes);

// The stale test, the write and the projection as one step.
shared_types::EvolveState set_session(const platform::AppHandle& app, shared_types::EvolveSession session,
                                      std::span<const shared_types::Change> changes);

// set_session with the empty session and no changes.
shared_types::EvolveState clear(const platform::AppHandle& app);

// Re-reads the session, drops it when stale (writing only then), and
// projects it for the changes.
shared_types::EvolveState refresh(const platform::AppHandle& app, std::span<const shared_types::Change> changes);

// Registers a listener that is called, on the thread that saves, clears or
// refreshes the session, whenever a projection starts a new conversation.
// It runs under the session-flow lock: it must not save, clear or refresh
// the session itself. Listeners stay for the application's life.
void on_new_conversation(const platform::AppHandle& app, std::function<void()> listener);

// The lock that set_session, clear and refresh hold for their whole step. A
// flow that combines clear_stale_session, write_session and emit_projection
// itself holds it too; none of those three takes it. One lock per
// application.
[[nodiscard]] std::unique_lock<std::mutex> lock_session_flow(const platform::AppHandle& app);

}  // namespace ravlin::state::evolve_state

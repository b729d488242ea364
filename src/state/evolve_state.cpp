/*
 * Keeps the session of the change being worked on and sends the front end a projection of it.
 * Saving, clearing and refreshing take the same course under one lock: drop the session if its
 * snapshot no longer matches HEAD, write it, build the projection, emit it and tell the listeners.
 * Reading and writing go through the registered observable and fall back to the state file when
 * there is none.
 */
#include "state/evolve_state.hpp"

#include "env/env.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "observable/json_io.hpp"
#include "observable/persistence.hpp"
#include "state/build_state.hpp"
#include "state/config_dir.hpp"
#include "wire/codec.hpp"

namespace ravlin::state::evolve_state {

namespace fs = std::filesystem;
using shared_types::Change;
using shared_types::EvolveSession;
using shared_types::EvolveState;

namespace {

constexpr std::string_view kTarget = "ravlin::state::evolve_state";

// A type of its own, because the application's state is looked up by type: this gives the flow one
// mutex per application.
struct SessionFlow {
  std::mutex mu;
};

// The application's new-conversation listeners.
struct NewConversationListeners {
  // Held while the listeners run as well as while one is added, so a listener that registers
  // another would block on itself.
  std::mutex mu;
  std::vector<std::function<void()>> listeners;
};

std::shared_ptr<NewConversationListeners> new_conversation_listeners(const platform::AppHandle& app) {
  if (auto existing = app.try_state<NewConversationListeners>()) return existing;
  // Two first callers may race: the one registered first is everyone's.
  app.manage(std::make_shared<NewConversationListeners>());
  return app.try_state<NewConversationListeners>();
}

// An optional id as the warning shows it: Some("abc") or None.
std::string shown(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Drops the reason why the data folder could not be resolved: callers then read the empty session
// or write nothing.
std::optional<fs::path> state_file(const platform::AppHandle& app) {
  auto file = env::app_data_file(app, kStateFile);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace

// The backend that loads the session is also the one the observable persists to, so both use one
// path.
Result<SessionObservable> load_observable(const platform::AppHandle& app) {
  auto backend = std::make_shared<observable::persistence::JsonFile>(TRY(env::app_data_file(app, kStateFile)));
  EvolveSession session = TRY(observable::persistence::load_or_default<EvolveSession>(*backend));
  return SessionObservable(std::move(session)).persist_to(std::move(backend));
}

EvolveSession get_session(const platform::AppHandle& app) {
  if (auto registered = app.try_state<SessionObservable>()) return registered->get();
  const auto file = state_file(app);
  if (!file) return {};
  auto loaded = observable::json_io::read_json_file(*file);
  // The first test catches a failed read, the second a read that found no value; both give the
  // empty session.
  if (!loaded || !*loaded) return {};
  auto session = wire::from_value<EvolveSession>(**loaded);
  return session ? std::move(*session) : EvolveSession{};
}

void write_session(const platform::AppHandle& app, const EvolveSession& session) {
  if (auto registered = app.try_state<SessionObservable>()) {
    *registered->write_sync() = session;
    return;
  }
  if (const auto file = state_file(app)) {
    if (auto written = observable::json_io::write_json_file(*file, wire::to_value(session)); !written) {
      logging::debug(kTarget, "failed to write {}: {}", file->string(), written.error());
    }
  }
}

// A session without a branch, or a repository root that cannot be found, leaves the session alone,
// since there is nothing to compare. Once both are known, an unreadable anchor or HEAD counts as a
// mismatch: anchor abc with HEAD abc is kept, anchor abc with HEAD def or None is cleared.
void clear_stale_session(const platform::AppHandle& app, EvolveSession& session) {
  const auto& branch = session.rollback_branch ? session.rollback_branch : session.backup_branch;
  if (!branch) return;
  auto root = config_dir::get_repo_root(app);
  if (!root) return;
  const auto anchor = git::query::backup_anchor_commit(*root, *branch);
  const auto head = git::query::get_ref_sha(*root, "HEAD");
  if (anchor && head && *anchor == *head) return;
  logging::warn(kTarget,
                "[evolve-state] session anchor mismatch (branch={}, anchor={}, head={}); clearing stale session",
                *branch, shown(anchor), shown(head));
  // Comes after the warning because `branch` refers into the session and is emptied here.
  session = EvolveSession{};
}

EvolveState emit_projection(const platform::AppHandle& app, const EvolveSession& session,
                            std::span<const Change> changes) {
  const bool built = build_state::current_state_built(app, changes);
  EvolveState state = shared_types::project_evolve_session(session, changes, built);
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(kChangedEvent, wire::to_text(state));
  if (shared_types::projection_clears_chat_memory(state)) {
    // Looks the list up without creating it: when nobody has registered there is nobody to tell.
    if (auto registered = app.try_state<NewConversationListeners>()) {
      std::lock_guard lock(registered->mu);
      for (const auto& listener : registered->listeners) listener();
    }
  }
  return state;
}

// Holding the lock until the return keeps the events of concurrent saves in the order of their
// writes.
EvolveState set_session(const platform::AppHandle& app, EvolveSession session, std::span<const Change> changes) {
  auto lock = lock_session_flow(app);
  clear_stale_session(app, session);
  write_session(app, session);
  return emit_projection(app, session, changes);
}

EvolveState clear(const platform::AppHandle& app) { return set_session(app, EvolveSession{}, {}); }

// The stored copy is kept for the comparison, so a refresh that drops nothing leaves the file
// untouched but still emits the projection.
EvolveState refresh(const platform::AppHandle& app, std::span<const Change> changes) {
  auto lock = lock_session_flow(app);
  const EvolveSession stored = get_session(app);
  EvolveSession session = stored;
  clear_stale_session(app, session);
  if (session != stored) write_session(app, session);
  return emit_projection(app, session, changes);
}

void on_new_conversation(const platform::AppHandle& app, std::function<void()> listener) {
  auto registered = new_conversation_listeners(app);
  std::lock_guard lock(registered->mu);
  registered->listeners.push_back(std::move(listener));
}

// The returned lock refers to a mutex owned by the application's state, so it must be released
// before that state goes away.
std::unique_lock<std::mutex> lock_session_flow(const platform::AppHandle& app) {
  return std::unique_lock(app.state_or_emplace<SessionFlow>()->mu);
}

}  // namespace ravlin::state::evolve_state

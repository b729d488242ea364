/*
 * Changes the managed GitState one field group at a time and guards its rebuild-needed flag with a
 * revision counter. A build or pull raises the counter and sets the flag in one step, and a
 * background check may store its answer only if the counter has not moved since it began. Where no
 * GitState is managed, changes are dropped and reads give the default.
 */
#include "state/git_state.hpp"

#include <mutex>

#include "git/query.hpp"
#include "observable/observable.hpp"

namespace ravlin::state::git_state {

namespace {

using shared_types::GitState;

// The application's rebuild-needed revision.
struct Revision {
  // Held across the GitState change too, so that the counter and the flag cannot be seen out of
  // step.
  std::mutex mu;
  std::uint64_t value = 0;
};

void update(const platform::AppHandle& app, const std::function<void(GitState&)>& change) {
  if (auto obs = observable::managed<GitState>(app)) obs->update_if_changed(change);
}

}  // namespace

GitState get(const platform::AppHandle& app) {
  auto obs = observable::managed<GitState>(app);
  return obs ? obs->get() : GitState{};
}

// Leaves `external_build_detected` as it is, unlike status_and_cache.
bool update_git_status(const platform::AppHandle& app, const shared_types::GitStatus& status) {
  auto obs = observable::managed<GitState>(app);
  if (!obs) return false;
  return obs->update_if_changed([&status](GitState& s) { s.git_status = status; });
}

Result<shared_types::GitStatus> status_and_cache(const std::filesystem::path& repo_path,
                                                 const platform::AppHandle& app) {
  shared_types::GitStatus st = TRY(git::query::status(repo_path));
  // Both fields go into one change, so subscribers never see the new status with the old flag.
  update(app, [&](GitState& s) {
    s.git_status = st;
    s.external_build_detected = false;
  });
  return st;
}

void invalidate_rebuild_needed(const platform::AppHandle& app) {
  auto revision = app.state_or_emplace<Revision>();
  std::lock_guard lock(revision->mu);
  // Raised even if the flag is already false, because a running check may still answer true. A
  // check that took 4 finds 5 here and its answer is refused.
  ++revision->value;
  update(app, [](GitState& s) { s.rebuild_needed = false; });
}

void set_upstream_update_available(const platform::AppHandle& app, bool value) {
  update(app, [value](GitState& s) { s.upstream_update_available = value; });
}

void mark_upstream_update_applied(const platform::AppHandle& app) {
  auto revision = app.state_or_emplace<Revision>();
  std::lock_guard lock(revision->mu);
  ++revision->value;
  update(app, [](GitState& s) {
    s.upstream_update_available = false;
    s.rebuild_needed = true;
  });
}

std::uint64_t rebuild_needed_check_revision(const platform::AppHandle& app) {
  auto revision = app.state_or_emplace<Revision>();
  std::lock_guard lock(revision->mu);
  return revision->value;
}

bool set_rebuild_needed_from_check(const platform::AppHandle& app, std::uint64_t taken, bool needed) {
  auto revision = app.state_or_emplace<Revision>();
  std::lock_guard lock(revision->mu);
  // Compared under the same lock as the store; otherwise an invalidation could slip in between and
  // be overwritten by the old answer.
  if (taken != revision->value) return false;
  update(app, [needed](GitState& s) { s.rebuild_needed = needed; });
  return true;
}

}  // namespace ravlin::state::git_state

#pragma once
// The repository state the front end watches ("git_state_changed"): the
// last status read and three flags. Not persisted.
//
// The rebuild-needed revision (one per application) lets a successful build or a pull invalidate a
// rebuild-needed check that is still running on another thread: the check
// takes the revision before it starts, and its result is applied only while
// the revision is unchanged. The revision's mutex is always taken before the
// GitState lock, never the other way round.

#include <cstdint>
#include <filesystem>

#include "platform/app.hpp"
#include "shared_types/git_status.hpp"
#include "utils/error.hpp"

namespace ravlin::state::git_state {

inline constexpr std::string_view kChangedEvent = "git_state_changed";

// A copy of the current value (the default when not managed).
shared_types::GitState get(const platform::AppHandle& app);

// Makes the status the current one; subscribers hear of it only when it
// differs. Answers whether it did (false when not managed).
bool update_git_status(const platform::AppHandle& app, const shared_types::GitStatus& status);

// The repository's status (git::query::status), made the current one on
// success with `externalBuildDetected` cleared (the other flags kept),
// announced only when that changed the value. A failed read changes nothing.
Result<shared_types::GitStatus> status_and_cache(const std::filesystem::path& repo_path,
                                                 const platform::AppHandle& app);

// After a successful build is finalised or a session's changes are
// discarded: a new revision, and `rebuildNeeded` := false.
void invalidate_rebuild_needed(const platform::AppHandle& app);

// Sets `upstreamUpdateAvailable`; announced only when it changed.
void set_upstream_update_available(const platform::AppHandle& app, bool value);
// After a pull from upstream: a new revision, `upstreamUpdateAvailable` :=
// false and `rebuildNeeded` := true (the configuration changed).
void mark_upstream_update_applied(const platform::AppHandle& app);

// The current revision, taken before a rebuild-needed check starts.
std::uint64_t rebuild_needed_check_revision(const platform::AppHandle& app);

// Applies a check's result when the revision is still the given one;
// answers whether it did.
bool set_rebuild_needed_from_check(const platform::AppHandle& app, std::uint64_t revision, bool needed);

}  // namespace ravlin::state::git_state

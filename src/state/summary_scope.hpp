#pragma once
// Which changes the change summaries cover and what the history database
// already holds for them. While an evolution session is under way its
// changes are counted from the commit the session's first backup was taken
// on (the rollback branch, else the backup branch); otherwise from HEAD. The
// change map the front end shows is grouped from what is stored for exactly
// those changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "shared_types/git_status.hpp"
#include "summarize/find_existing.hpp"
#include "utils/error.hpp"

namespace ravlin::state::summary_scope {

// The current changes since a base revision.
struct SummaryScope {
  std::vector<shared_types::Change> changes;  // one per diff hunk of a changed file
  std::vector<std::string> hashes;            // the changes' hashes, in order
  std::int64_t base_commit_id = 0;            // the base commit's row in the history database
  bool operator==(const SummaryScope&) const = default;
};

// The session's rollback branch when it resolves, else its backup branch
// when that does, else "HEAD" (also when the configuration directory cannot
// be read). The branch name itself, not its commit.
std::string active_summary_base_ref(const platform::AppHandle& app);

// The changes since the base with the base commit recorded in the history
// database; none when the base does not resolve (or is "HEAD" of a
// repository without commits) or nothing changed.
Result<std::optional<SummaryScope>> load_summary_scope(const platform::AppHandle& app, const std::string& base);

// What is stored for the scope of the base: empty without a scope, else one
// entry.
Result<std::vector<summarize::find_existing::FoundSetForCurrent>> found_change_sets_since(
    const platform::AppHandle& app, const std::string& base);

// Recomputes the change map for the active base and publishes it (an empty
// map without a scope); a failure is only logged and leaves the map as it
// was.
void refresh_change_map(const platform::AppHandle& app);

}  // namespace ravlin::state::summary_scope

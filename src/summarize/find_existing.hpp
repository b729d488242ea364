#pragma once
// What the history database already holds for the current changes of the
// configuration repository: the latest change set of the base commit and the
// stored summaries of the changes asked about.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/sqlite_types.hpp"
#include "utils/error.hpp"

namespace ravlin::summarize::find_existing {

struct FoundSetForCurrent {
  // The most recently created change set of the base commit, if any.
  std::optional<db::sqlite_types::ChangeSet> change_set;
  std::vector<db::sqlite_types::SummarizedChange> summarized_changes;
  // The hashes asked for that match no stored change, in the order given.
  std::vector<std::string> unmatched_hashes;
  bool operator==(const FoundSetForCurrent&) const = default;
};

// The stored set and summaries for a base commit row and a list of hashes.
Result<FoundSetForCurrent> by_base_with_hashes(const db::DbPool& pool, std::int64_t base_commit_id,
                                               std::span<const std::string> hashes);

// The stored summaries of the repository's current changes against HEAD:
// empty when HEAD has no commit; one set otherwise (every hash unmatched
// when the HEAD commit has no row). Records nothing.
Result<std::vector<FoundSetForCurrent>> for_current_state(const db::DbPool& pool, std::string_view dir);

}  // namespace ravlin::summarize::find_existing

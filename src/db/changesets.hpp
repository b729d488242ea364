#pragma once
// Connection-level operations on changes, their summaries and change sets,
// for use inside the write transactions of the summary and build records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "db/sqlite_types.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/error.hpp"

namespace ravlin::db::changesets {

// Inserts a row of `change_summaries` and returns its id.
Result<std::int64_t> insert_change_summary(Connection& connection, std::string_view title, std::string_view description,
                                           std::string_view status, std::int64_t created_at);

// Inserts the change unless a row with its hash exists, then sets that row's
// own summary to the given id (null when none).
Result<void> upsert_change(Connection& connection, const shared_types::Change& change,
                           std::optional<std::int64_t> own_summary_id);

// Inserts the change unless a row with its hash exists (an existing row keeps
// its own summary) and returns the row's id.
Result<std::int64_t> insert_change_or_ignore(Connection& connection, const shared_types::Change& change,
                                             std::optional<std::int64_t> own_summary_id);

// Inserts a row of `change_sets` and returns its id.
Result<std::int64_t> insert_change_set(Connection& connection, std::optional<std::int64_t> commit_id,
                                       std::int64_t base_commit_id, const std::optional<std::string>& commit_message,
                                       const std::optional<std::string>& generated_commit_message,
                                       std::int64_t created_at, std::optional<std::int64_t> evolution_id);

// The hashes of the changes in a change set, in no particular order.
Result<std::vector<std::string>> fetch_hashes_for_changeset(Connection& connection, std::int64_t change_set_id);

struct FoundChangeSet {
  // The latest change set of the base commit.
  sqlite_types::ChangeSet change_set;
  // Every stored change of the base's sets whose hash was asked for, with its
  // own summary and the group summary that covers only asked-for changes
  // (the newest such group). One entry per set a change belongs to.
  std::vector<sqlite_types::SummarizedChange> summarized_changes;
  // The asked-for hashes that matched no change, in the order given.
  std::vector<std::string> missing_hashes;
  bool operator==(const FoundChangeSet&) const = default;
};

// None when the base commit has no change set.
Result<std::optional<FoundChangeSet>> query_change_set_for_base_with_hashes(Connection& connection,
                                                                            std::int64_t base_commit_id,
                                                                            std::span<const std::string> hashes);

// Records the changes of a build as a new change set of the base commit (no
// commit, no messages, no evolution), in one transaction: each change stored
// unless present, the set created, each change linked once. Returns the new
// set's id; on failure nothing of it stays.
Result<std::int64_t> store_build_change_set(Connection& connection, std::span<const shared_types::Change> changes,
                                            std::int64_t base_commit_id, std::int64_t created_at);

}  // namespace ravlin::db::changesets

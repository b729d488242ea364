#pragma once
// Stores a summarised change set: the working-tree changes after the AI
// grouped them, each with the summary text of its group.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/pool.hpp"
#include "shared_types/history_rows.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::db::store_whole_diff_changeset {

// One change with the summary text the AI gave to its group.
struct GroupedChange {
  shared_types::Change change;
  std::string summary;
};

// In one transaction: one group summary per distinct trimmed text (title:
// its first line), one own summary per change (title: the file's last path
// component), each change stored by hash with its new own summary and linked
// to its group, then the change set and its memberships. Every row written
// gets the current time except the changes, which keep their own. Returns
// the change set's id; on failure nothing of the call stays.
Result<std::int64_t> store(const DbPool& pool, std::span<const GroupedChange> items,
                           std::optional<std::int64_t> commit_id, std::int64_t base_commit_id,
                           const std::optional<std::string>& commit_message,
                           const std::optional<std::string>& generated_commit_message,
                           std::optional<std::int64_t> evolution_id, const utils::Clock& clock = utils::real_clock());

}  // namespace ravlin::db::store_whole_diff_changeset

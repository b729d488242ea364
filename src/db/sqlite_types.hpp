#pragma once
// Records the history database's change-set queries return: a change set row
// and a change with the summaries found for it. They stay in the back end.

#include <cstdint>
#include <optional>
#include <string>

#include "shared_types/history_rows.hpp"

namespace ravlin::db::sqlite_types {

// A row of `change_sets`.
struct ChangeSet {
  std::int64_t id = 0;
  std::optional<std::int64_t> commit_id;  // the commit that recorded the set
  std::int64_t base_commit_id = 0;
  std::optional<std::string> commit_message;
  std::optional<std::string> generated_commit_message;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> evolution_id;
  bool operator==(const ChangeSet&) const = default;
};

// A change with its own summary and the summary of its group, when present.
struct SummarizedChange {
  shared_types::Change change;
  std::optional<shared_types::ChangeSummary> own_summary;
  std::optional<shared_types::ChangeSummary> group_summary;
  bool operator==(const SummarizedChange&) const = default;
};

}  // namespace ravlin::db::sqlite_types

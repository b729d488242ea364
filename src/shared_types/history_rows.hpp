#pragma once
// Rows of the local history database as its queries return them, one record
// per row of the tables `commits`, `changes` and `change_summaries`, one field
// per column in column order. They also travel to the front end inside the
// repository status and history records. Time stamps are Unix seconds.

#include <cstdint>
#include <optional>
#include <string>

#include "wire/record.hpp"

namespace ravlin::shared_types {

// One commit of the configuration repository that the application recorded.
struct Commit {
  std::int64_t id = 0;
  std::string hash;
  std::string tree_hash;
  std::optional<std::string> message;
  std::int64_t created_at = 0;
  bool operator==(const Commit&) const = default;
};

// One change of one file, with its own unified diff.
struct Change {
  std::int64_t id = 0;
  std::string hash;      // stable content hash of the change
  std::string filename;  // repository-relative path
  std::string diff;
  std::int64_t line_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> own_summary_id;  // the summary row of this change alone
  bool operator==(const Change&) const = default;
};

// One generated summary, of a single change or of a group of changes.
// `status` is one of "QUEUED", "DONE", "FAILED", "CANCELLED".
struct ChangeSummary {
  std::int64_t id = 0;
  std::string title;
  std::string description;
  std::string status = "QUEUED";
  std::int64_t created_at = 0;
  bool operator==(const ChangeSummary&) const = default;
};

const wire::RecordInfo<Commit>& wire_info(wire::Tag<Commit>);
const wire::RecordInfo<Change>& wire_info(wire::Tag<Change>);
const wire::RecordInfo<ChangeSummary>& wire_info(wire::Tag<ChangeSummary>);

}  // namespace ravlin::shared_types

#pragma once
// The configuration's history and the grouped summaries of the current
// changes, as the front end receives them. Written only; never read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared_types/history_rows.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

// One change row joined with its summary's title and description.
struct ChangeWithSummary {
  std::int64_t id = 0;
  std::string hash;
  std::string filename;
  std::string diff;
  std::int64_t line_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> own_summary_id;
  std::string title;
  std::string description;
  bool operator==(const ChangeWithSummary&) const = default;
};

// Changes that share one summary.
struct SemanticChangeGroup {
  ChangeSummary summary;
  std::vector<ChangeWithSummary> changes;
  bool operator==(const SemanticChangeGroup&) const = default;
};

// The current changes arranged under their generated summaries. Payload of
// "change_map_changed" (null when there is none).
struct SemanticChangeMap {
  std::vector<SemanticChangeGroup> groups;
  std::vector<ChangeWithSummary> singles;
  std::vector<std::string> unsummarized_hashes;
  bool operator==(const SemanticChangeMap&) const = default;
};

// One commit of the history view with what the application knows about it.
struct HistoryItem {
  std::string hash;
  std::optional<std::string> message;
  std::int64_t created_at = 0;
  bool is_built = false;
  bool is_base = false;
  bool is_external = false;
  std::uint64_t file_count = 0;
  std::optional<Commit> commit;
  std::optional<SemanticChangeMap> change_map;
  std::vector<std::string> unsummarized_hashes;
  std::vector<Change> raw_changes;
  std::optional<std::string> origin_message;
  std::optional<std::string> origin_hash;
  bool is_orphaned_restore = false;
  bool is_undone = false;
  bool operator==(const HistoryItem&) const = default;
};

// One page of history items, newest first, requested from position `offset`:
// `total` counts every commit reachable from HEAD and `has_more` is
// offset + items.size() < total (see make_history_page).
struct HistoryPage {
  std::vector<HistoryItem> items;
  std::uint64_t total = 0;
  bool has_more = false;
  bool operator==(const HistoryPage&) const = default;
};

// A page with `has_more` computed from its offset, items and total.
HistoryPage make_history_page(std::vector<HistoryItem> items, std::uint64_t offset, std::uint64_t total);

const wire::RecordInfo<ChangeWithSummary>& wire_info(wire::Tag<ChangeWithSummary>);
const wire::RecordInfo<SemanticChangeGroup>& wire_info(wire::Tag<SemanticChangeGroup>);
const wire::RecordInfo<SemanticChangeMap>& wire_info(wire::Tag<SemanticChangeMap>);
const wire::RecordInfo<HistoryItem>& wire_info(wire::Tag<HistoryItem>);
const wire::RecordInfo<HistoryPage>& wire_info(wire::Tag<HistoryPage>);

}  // namespace ravlin::shared_types

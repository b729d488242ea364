/*
 * Names the keys under which the three history database rows travel to the front end. The fields
 * stand in the column order of their tables, and names of several words change from snake case to
 * camel case, as `tree_hash` does to `treeHash`.
 */
#include "shared_types/history_rows.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<Commit>& wire_info(wire::Tag<Commit>) {
  // `message` is the one optional member, so a commit recorded without a message stays distinct
  // from one whose message is empty.
  static const auto info = wire::record<Commit>("Commit", "",
                                                {
                                                    field<&Commit::id>("id"),
                                                    field<&Commit::hash>("hash"),
                                                    field<&Commit::tree_hash>("treeHash"),
                                                    field<&Commit::message>("message"),
                                                    field<&Commit::created_at>("createdAt"),
                                                });
  return info;
}

const wire::RecordInfo<Change>& wire_info(wire::Tag<Change>) {
  // `ownSummaryId` has a value only when a summary row belongs to this change alone.
  static const auto info = wire::record<Change>("Change", "",
                                                {
                                                    field<&Change::id>("id"),
                                                    field<&Change::hash>("hash"),
                                                    field<&Change::filename>("filename"),
                                                    field<&Change::diff>("diff"),
                                                    field<&Change::line_count>("lineCount"),
                                                    field<&Change::created_at>("createdAt"),
                                                    field<&Change::own_summary_id>("ownSummaryId"),
                                                });
  return info;
}

const wire::RecordInfo<ChangeSummary>& wire_info(wire::Tag<ChangeSummary>) {
  // `status` is a plain string, not an enumeration, so nothing in this table checks it against the
  // four listed values. A new status has to be added to the description by hand.
  static const auto info = wire::record<ChangeSummary>(
      "ChangeSummary", "",
      {
          field<&ChangeSummary::id>("id"),
          field<&ChangeSummary::title>("title"),
          field<&ChangeSummary::description>("description"),
          field<&ChangeSummary::status>("status", R"(One of `"QUEUED"`, `"DONE"`, `"FAILED"`, `"CANCELLED"`.)"),
          field<&ChangeSummary::created_at>("createdAt"),
      });
  return info;
}

}  // namespace ravlin::shared_types

/*
 * Arranges stored change sets into one map of groups, single changes and hashes still to
 * summarise. Each change is judged first by its own summary and then by its group summary, and a
 * table of change ids carries the outcome from one set to the next. A change seen in several sets
 * therefore joins at most one group.
 */
#include "summarize/group_existing.hpp"

#include <algorithm>
#include <map>

namespace ravlin::summarize::group_existing {

namespace {

bool usable(const std::optional<shared_types::ChangeSummary>& summary) {
  return summary.has_value() && is_usable(*summary);
}

}  // namespace

bool is_usable(const shared_types::ChangeSummary& summary) {
  return summary.status != "QUEUED" && summary.status != "FAILED" && summary.status != "CANCELLED";
}

shared_types::ChangeWithSummary to_change_with_summary(const shared_types::Change& change,
                                                       const std::optional<shared_types::ChangeSummary>& summary) {
  shared_types::ChangeWithSummary out;
  out.id = change.id;
  out.hash = change.hash;
  out.filename = change.filename;
  out.diff = change.diff;
  out.line_count = change.line_count;
  out.created_at = change.created_at;
  out.own_summary_id = change.own_summary_id;
  if (summary) {
    out.title = summary->title;
    out.description = summary->description;
  }
  return out;
}

shared_types::SemanticChangeMap from_change_sets(std::vector<find_existing::FoundSetForCurrent> sets) {
  shared_types::SemanticChangeMap map;
  std::map<std::int64_t, std::size_t> group_index;  // group summary id -> position in map.groups
  std::map<std::int64_t, bool> placed;              // change id -> grouped?

  auto add_to_group = [&](const db::sqlite_types::SummarizedChange& sc) {
    // The group summary is dereferenced unchecked, so callers must first have found it usable.
    const auto& group = *sc.group_summary;
    // The group count before insertion becomes the new group's position. With ids 7, 9, 7 the
    // first two get positions 0 and 1, and the third finds 0 again.
    auto [it, inserted] = group_index.try_emplace(group.id, map.groups.size());
    if (inserted) map.groups.push_back({group, {}});
    map.groups[it->second].changes.push_back(to_change_with_summary(sc.change, sc.own_summary));
    placed[sc.change.id] = true;
  };

  for (auto& set : sets) {
    for (auto& hash : set.unmatched_hashes) map.unsummarized_hashes.push_back(std::move(hash));
    for (const auto& sc : set.summarized_changes) {
      const std::int64_t id = sc.change.id;
      const auto where = placed.find(id);
      // The own summary is tested first: a usable group summary alone does not place a change.
      if (!usable(sc.own_summary)) {
        if (where == placed.end()) {
          map.unsummarized_hashes.push_back(sc.change.hash);
          placed[id] = false;
        }
      } else if (where != placed.end() && where->second) {
        // Already in a group.
      } else if (where != placed.end()) {
        if (usable(sc.group_summary)) {
          // An earlier set may have listed this change as a single. It is removed there before it
          // joins the group, or it would appear twice.
          std::erase_if(map.singles, [&](const shared_types::ChangeWithSummary& s) { return s.id == id; });
          add_to_group(sc);
        }
      } else if (usable(sc.group_summary)) {
        add_to_group(sc);
      } else {
        map.singles.push_back(to_change_with_summary(sc.change, sc.own_summary));
        placed[id] = false;
      }
    }
  }
  return map;
}

}  // namespace ravlin::summarize::group_existing

#pragma once
// The change map: stored summaries arranged for the front end into groups
// of changes sharing one summary, single changes with their own summary, and
// the hashes of changes that have no usable summary yet.

#include <optional>
#include <string_view>
#include <vector>

#include "shared_types/history.hpp"
#include "summarize/find_existing.hpp"

namespace ravlin::summarize::group_existing {

// A summary counts unless its status is exactly "QUEUED", "FAILED" or
// "CANCELLED".
bool is_usable(const shared_types::ChangeSummary& summary);

shared_types::SemanticChangeMap from_change_sets(std::vector<find_existing::FoundSetForCurrent> sets);

// The change's fields with the summary's title and description (empty texts
// without a summary).
shared_types::ChangeWithSummary to_change_with_summary(const shared_types::Change& change,
                                                       const std::optional<shared_types::ChangeSummary>& summary);

}  // namespace ravlin::summarize::group_existing

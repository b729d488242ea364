#pragma once
// Assigning the changes to the groups of the model's answer.

#include <span>
#include <string_view>
#include <vector>

#include "db/store_whole_diff_changeset.hpp"
#include "shared_types/history_rows.hpp"
#include "summarize/model_calls.hpp"

namespace ravlin::summarize::pipelines::whole_diff {

// A change with the summary text of its group.
using GroupedChange = db::store_whole_diff_changeset::GroupedChange;

// Every change once: those whose file name the answer lists (as a whole, or
// by its last path component) with that group's summary, in input order,
// then the others with the first group's summary ("chore: summarize
// changes" without groups). A name listed by several groups belongs to the
// last of them.
std::vector<GroupedChange> partition_changes(std::vector<shared_types::Change> changes,
                                             std::span<const model_calls::ChangesetSummaryItem> items);

// The last component of a path ("dock.nix" of "darwin/dock.nix"); nothing
// for a path that ends in ".." or has no component.
std::optional<std::string_view> last_path_component(std::string_view path);

}  // namespace ravlin::summarize::pipelines::whole_diff

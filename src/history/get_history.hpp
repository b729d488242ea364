#pragma once
// Rewrites the history rows of restore commits for the history view: a
// restore shows the commit it brought back, and the commits it undid are
// marked as such.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared_types/history.hpp"

namespace ravlin::history::get_history {

// `items` newest first; `origins[k]` is the commit that item k restored, or
// none when it is no restore commit (a failed lookup counts as none). An
// origin that leads off the page or around a cycle makes an orphaned
// restore. Never fails. The two lists have the same length.
void populate_restore_history_items(std::vector<shared_types::HistoryItem>& items,
                                    std::span<const std::optional<std::string>> origins);

}  // namespace ravlin::history::get_history

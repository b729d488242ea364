#pragma once
// The history view of the configuration repository: one page of commits,
// newest first, each joined with what the history database knows about it
// (its row, its changes against its parent with their stored summaries, the
// last build, the application's tags, restores and what they undid).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "shared_types/history.hpp"
#include "utils/error.hpp"

namespace ravlin::history::get_history {

// "Restore commit " and the first 8 characters of the commit a restore
// restored (all of a shorter text): the message of the restore commit and
// of its item on the history page.
std::string restore_commit_message(std::string_view origin_hash);

// `items` newest first; `origins[k]` is the commit that item k restored, or
// none when it is no restore commit (a failed lookup counts as none). An
// origin that leads off the page or around a cycle makes an orphaned
// restore. Never fails. The two lists have the same length.
void populate_restore_history_items(std::vector<shared_types::HistoryItem>& items,
                                    std::span<const std::optional<std::string>> origins);

// The page of `limit` commits (12 when none; 0 counts as 1, more than 500
// as 500) after the `offset` newest (0 when none) of the configured
// directory's HEAD. Fails only when the directory or the log cannot be read
// (a repository without commits); every other lookup that fails leaves its
// part of an item empty. Reads one commit past the page, so that the oldest
// item has its parent too. Writes nothing.
Result<shared_types::HistoryPage> get_history(const platform::AppHandle& app, std::optional<std::uint64_t> limit,
                                              std::optional<std::uint64_t> offset);

}  // namespace ravlin::history::get_history

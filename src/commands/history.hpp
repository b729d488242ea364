#pragma once
// The history page, the history summaries and the change maps of the
// configuration repository.

#include <cstdint>
#include <stop_token>
#include <string>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/history.hpp"

namespace ravlin::commands::history {

// `get_history`: the first page (12 commits) of the history.
Result<shared_types::HistoryPage> get_history(const platform::AppHandle& app);

// `generate_history_from`: summaries of `number` commits from `commit_hash`
// on, each against its parent.
Result<void> generate_history_from(const platform::AppHandle& app, const std::string& commit_hash, std::uint64_t number,
                                   std::stop_token stop = {});

// `get_change_map`: the map held now, else computed for the active summary
// base from the stored change sets and published.
Result<shared_types::SemanticChangeMap> get_change_map(const platform::AppHandle& app);

// `find_change_map`: always computed and published.
Result<shared_types::SemanticChangeMap> find_change_map(const platform::AppHandle& app);

}  // namespace ravlin::commands::history

#pragma once
// Summaries after the fact: the changes of existing commits, each against
// its parent, summarised and stored so that the history view can show them.

#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::summarize::pipelines::history {

// The target of this pipeline's log lines.
inline constexpr std::string_view kLogTarget = "ravlin::summarize::pipelines::history";

// Records `commit_hash` and up to `number` older commits (newest first, by
// commit time) as commits rows, then summarises the first `number` of them
// that have a parent among those read: the changes against the parent that
// no stored summary covers go to the model in one request each. A commit
// whose model request fails is logged ("[history] pipeline failed for {}:
// {}") and skipped; a failed log read, row, diff or summary lookup ends the
// call (what was stored before stays).
Result<void> from_commit_times_number(const platform::AppHandle& app, const std::string& commit_hash,
                                      std::uint64_t number, std::stop_token stop = {});

}  // namespace ravlin::summarize::pipelines::history

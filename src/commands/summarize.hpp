#pragma once
// The change summaries of the current changes, on request of the front end.

#include <stop_token>
#include <string>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/history.hpp"
#include "utils/error.hpp"

namespace ravlin::commands::summarize {

// The map grouped from the change sets stored for the changes since `base`,
// published (announced only when it changed). Nothing is published when the
// stored sets cannot be read.
Result<shared_types::SemanticChangeMap> publish_change_map(const platform::AppHandle& app, const std::string& base);

// `summarize_current`: the changes since HEAD summarised where no stored
// summary covers them, then their map published and answered.
Result<shared_types::SemanticChangeMap> run_summarize_current(const platform::AppHandle& app,
                                                              std::stop_token stop = {});

// `generate_commit_message`: the generated commit message of the current
// changes, generated first when none is stored.
Result<std::string> run_generate_commit_message(const platform::AppHandle& app, std::stop_token stop = {});

}  // namespace ravlin::commands::summarize

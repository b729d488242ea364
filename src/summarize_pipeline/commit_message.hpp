#pragma once
// The commit message of the current changes, as the summary pipeline
// generated it.

#include <stop_token>
#include <string>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::summarize::pipelines::commit_message {

// The first stored change set of the active summary base with a generated
// message that is not blank, as stored; when there is none, the changes are
// summarised first and looked up again. Fails with "no generated commit
// message found" when still none is stored.
Result<std::string> generate(const platform::AppHandle& app, std::stop_token stop = {});

}  // namespace ravlin::summarize::pipelines::commit_message

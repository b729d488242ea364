#pragma once
// The one JSON model call of the change summaries, with its token budget.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "summarize/model_calls.hpp"
#include "summarize/token_budgets.hpp"
#include "utils/error.hpp"

namespace ravlin::summarize {

namespace token_budgets {

// The budget of the commit-message request for the model: 8000 output
// tokens for a reasoning model, else 2000, at most the model's output cap,
// within its context window.
TokenAllocation changeset_summaries_budget(std::string_view prompt, std::string_view model);

}  // namespace token_budgets

namespace model_calls {

using BudgetFunction = std::function<token_budgets::TokenAllocation(std::string_view prompt, std::string_view model)>;

// Asks the summary model (built afresh from the settings) for a JSON answer
// and reads it as groups of changes. The budget counts the system prompt, a
// line feed and the user prompt. An answer that does not read is asked for
// once more, with a new request id; a blank answer is not. Groups whose
// summary is blank are dropped (summaries come back trimmed). Errors: the
// client's own (also reported as a diagnostic event), "{op}: model returned
// empty response", "{op}: failed to parse JSON and retry returned empty
// response", "{op}: failed to parse JSON after retry: {parse error}",
// "{op}: parsed empty result list".
Result<std::vector<ChangesetSummaryItem>> request_json(const platform::AppHandle& app, std::string_view operation,
                                                       std::string_view system_prompt, std::string_view user_prompt,
                                                       const BudgetFunction& budget, float temperature,
                                                       std::stop_token stop);

}  // namespace model_calls

}  // namespace ravlin::summarize

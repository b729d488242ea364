/*
 * Performs a model request from budget to parsed groups. The prompts are measured, the allocation
 * goes into the request, and the reply is cut, parsed and filtered. A reply that does not parse
 * leads to one second attempt, whereas a failed call or a blank reply ends the work at once. The
 * budget is passed in as a function, so the caller decides how much output to ask for.
 */
#include "summarize_pipeline/model_calls.hpp"

#include <algorithm>

#include "ai/model_capabilities.hpp"
#include "logging/log.hpp"
#include "provider_choice/provider_choice.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize {

namespace {

constexpr std::string_view kTarget = "ravlin::summarize";

bool blank(std::string_view text) { return utils::trim_unicode(text).empty(); }

}  // namespace

token_budgets::TokenAllocation token_budgets::changeset_summaries_budget(std::string_view prompt,
                                                                         std::string_view model) {
  const auto capabilities = ai::model_capabilities::capabilities_for_model(model);
  std::uint32_t requested = capabilities.is_reasoning_model ? 8000 : 2000;
  // The model's own cap applies only when it is known. A reasoning model capped at 4096 asks for
  // 4096 instead of 8000.
  if (capabilities.max_output_tokens) requested = std::min(requested, *capabilities.max_output_tokens);
  return compute_token_allocation(prompt, requested, capabilities.context_window);
}

Result<std::vector<model_calls::ChangesetSummaryItem>> model_calls::request_json(
    const platform::AppHandle& app, std::string_view operation, std::string_view system_prompt,
    std::string_view user_prompt, const BudgetFunction& budget, float temperature, std::stop_token stop) {
  // The client comes first because its model name is needed for the budget and the logs.
  const auto client = TRY(provider_choice::create_provider(&app));
  const std::string& model = client->model();
  // Both prompts take up the context window, so they are counted as one text.
  std::string counted;
  counted.reserve(system_prompt.size() + 1 + user_prompt.size());
  counted.append(system_prompt).append("\n").append(user_prompt);
  const token_budgets::TokenAllocation allocation = budget(counted, model);

  ai::providers::CompletionRequest request{std::string(system_prompt),
                                           std::string(user_prompt),
                                           allocation.output_cap,
                                           allocation.context_size,
                                           temperature,
                                           utils::uuid_v4()};
  logging::debug(kTarget, "[{}] requesting from {} [id: {}] output_tokens={} context_window_tokens={}", operation,
                 model, request.request_id, allocation.output_cap, allocation.context_size);

  // A failed call is logged and reported (its text only by length and
  // digest), and its error returned unchanged.
  auto failed = [&](Error error, std::string_view which) {
    // The text is rendered before the error is moved into the return value.
    const std::string rendered = error.full_message();
    logging::warn(kTarget, "[{}] {}provider completion failed: {}", operation, which, rendered);
    // The request is captured by reference, so a failed retry is reported under its new id.
    report_provider_error(operation, model, request.request_id, rendered, operation);
    return std::unexpected(std::move(error));
  };

  auto reply = client->json_completion(request, stop);
  if (!reply) return failed(std::move(reply.error()), "");
  // Blankness is tested before parsing, so an empty reply gets its own error and does not use the
  // retry.
  if (blank(reply->content)) {
    logging::warn(kTarget, "[{}] model returned empty response [id: {}]", operation, request.request_id);
    logging::debug(kTarget, "[{}] user prompt: {}\nsystem prompt: {}\ntoken budget: {}", operation, user_prompt,
                   system_prompt, allocation.output_cap);
    return fail("{}: model returned empty response", operation);
  }

  auto items = parse_changeset_summaries(extract_json_object(reply->content));
  if (!items) {
    logging::warn(kTarget, "[{}] JSON parse failed, retrying [id: {}]: {}. Raw: {}", operation, request.request_id,
                  items.error(), reply->content);
    // Only the id changes. The prompts, limits and temperature of the second attempt are those of
    // the first.
    request.request_id = utils::uuid_v4();
    auto retry = client->json_completion(request, stop);
    if (!retry) return failed(std::move(retry.error()), "retry ");
    if (blank(retry->content)) {
      logging::warn(kTarget, "[{}] retry returned empty response [id: {}]", operation, request.request_id);
      return fail("{}: failed to parse JSON and retry returned empty response", operation);
    }
    // The retry's result replaces the first one, so the filter below works the same for either
    // attempt.
    items = parse_changeset_summaries(extract_json_object(retry->content));
    if (!items) {
      logging::warn(kTarget, "[{}] retry also failed to parse JSON [id: {}]: {}. Raw: {}", operation,
                    request.request_id, items.error(), retry->content);
      return fail(restated(items.error(), "{}: failed to parse JSON after retry: {}", operation, items.error()));
    }
  }

  std::vector<ChangesetSummaryItem> kept;
  for (auto& item : *items) {
    // Trimming comes before the test, so a summary of spaces counts as empty. Of the summaries "
    // fix " and "  ", only "fix" is kept, and the second group's files go with it.
    std::string summary(utils::trim_unicode(item.summary));
    if (summary.empty()) continue;
    kept.push_back(ChangesetSummaryItem{std::move(summary), std::move(item.files)});
  }
  // An answer of [] parses correctly and so is not retried. It fails here, as does a list whose
  // summaries were all blank, and a successful result therefore holds at least one group.
  if (kept.empty()) return fail("{}: parsed empty result list", operation);
  return kept;
}

}  // namespace ravlin::summarize

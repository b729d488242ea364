/*
 * Looks for a stored commit message and, only if none exists, runs the summary pipeline and looks
 * again. Errors from the lookups or the pipeline end the call.
 */
#include "summarize_pipeline/commit_message.hpp"

#include <optional>
#include <vector>

#include "state/summary_scope.hpp"
#include "summarize/find_existing.hpp"
#include "summarize_pipeline/summarize_since.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize::pipelines::commit_message {

namespace {

// Sets are tried in the order given. A message of white space only is passed over, but the chosen
// one is returned untrimmed.
std::optional<std::string> stored_message(const std::vector<find_existing::FoundSetForCurrent>& found) {
  for (const auto& set : found) {
    if (set.change_set && set.change_set->generated_commit_message &&
        !utils::trim_unicode(*set.change_set->generated_commit_message).empty()) {
      return set.change_set->generated_commit_message;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> generate(const platform::AppHandle& app, std::stop_token stop) {
  // The base is read once, so both lookups and the run between them refer to the same one.
  const std::string base = state::summary_scope::active_summary_base_ref(app);
  if (auto message = stored_message(TRY(state::summary_scope::found_change_sets_since(app, base)))) {
    return std::move(*message);
  }
  TRY_VOID(summarize_since(app, std::nullopt, base, stop));
  if (auto message = stored_message(TRY(state::summary_scope::found_change_sets_since(app, base)))) {
    return std::move(*message);
  }
  return fail("no generated commit message found");
}

}  // namespace ravlin::summarize::pipelines::commit_message

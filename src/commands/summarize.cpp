/*
 * Summarises the changes since HEAD and publishes the map grouped from the stored results, or
 * produces a commit message for them. Each command hands its stop token on to the summarising code
 * and passes failures through helpers under its own command name.
 */
#include "commands/summarize.hpp"

#include "commands/helpers.hpp"
#include "state/change_map.hpp"
#include "state/summary_scope.hpp"
#include "summarize/group_existing.hpp"
#include "summarize_pipeline/commit_message.hpp"
#include "summarize_pipeline/summarize_since.hpp"

namespace ravlin::commands::summarize {

Result<shared_types::SemanticChangeMap> publish_change_map(const platform::AppHandle& app, const std::string& base) {
  auto found = TRY(state::summary_scope::found_change_sets_since(app, base));
  shared_types::SemanticChangeMap map = ravlin::summarize::group_existing::from_change_sets(std::move(found));
  // The map is still needed for the return value, so it is passed here without being moved.
  state::change_map::update(app, map);
  return map;
}

Result<shared_types::SemanticChangeMap> run_summarize_current(const platform::AppHandle& app, std::stop_token stop) {
  constexpr std::string_view kCommand = "summarize_current";
  // This has to finish before publish_change_map, which reads the stored change sets back. An
  // error returns here, so no map is published after a failed run.
  if (auto summarized = ravlin::summarize::summarize_since(app, std::nullopt, "HEAD", std::move(stop)); !summarized) {
    return std::unexpected(helpers::capture_err(kCommand, summarized.error()));
  }
  return helpers::captured(kCommand, publish_change_map(app, "HEAD"));
}

Result<std::string> run_generate_commit_message(const platform::AppHandle& app, std::stop_token stop) {
  return helpers::captured("generate_commit_message",
                           ravlin::summarize::pipelines::commit_message::generate(app, std::move(stop)));
}

}  // namespace ravlin::commands::summarize

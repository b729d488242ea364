/*
 * Serves the history page, its summaries and the change maps, with service failures logged under
 * the command's name. The two change map functions differ in that get_change_map tries the held
 * map first; otherwise both compute through summarize::publish_change_map against the active
 * summary base.
 */
#include "commands/history.hpp"

#include "commands/helpers.hpp"
#include "commands/summarize.hpp"
#include "history/get_history.hpp"
#include "state/change_map.hpp"
#include "state/summary_scope.hpp"
#include "summarize_pipeline/history.hpp"

namespace ravlin::commands::history {

Result<shared_types::HistoryPage> get_history(const platform::AppHandle& app) {
  return helpers::captured("get_history", ravlin::history::get_history::get_history(app, std::nullopt, std::nullopt));
}

Result<void> generate_history_from(const platform::AppHandle& app, const std::string& commit_hash, std::uint64_t number,
                                   std::stop_token stop) {
  return helpers::captured("generate_history_from", ravlin::summarize::pipelines::history::from_commit_times_number(
                                                        app, commit_hash, number, std::move(stop)));
}

Result<shared_types::SemanticChangeMap> get_change_map(const platform::AppHandle& app) {
  // A held map is answered without checking it against the repository; the commit and discard
  // bodies clear it when the changes it was computed from may have moved on.
  if (auto held = state::change_map::get(app)) return std::move(*held);
  return helpers::captured("get_change_map",
                           summarize::publish_change_map(app, state::summary_scope::active_summary_base_ref(app)));
}

Result<shared_types::SemanticChangeMap> find_change_map(const platform::AppHandle& app) {
  return helpers::captured("find_change_map",
                           summarize::publish_change_map(app, state::summary_scope::active_summary_base_ref(app)));
}

}  // namespace ravlin::commands::history

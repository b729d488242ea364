/*
 * Turns the changes since a base revision into one stored change set, skipping the model when the
 * stored data already suffices. summarize_since loads the scope, looks up what is stored for its
 * hashes and either returns that id or hands the scope's changes to analyze. analyze carries them
 * through prompt, model reply, grouping and storage, and ends in emit_update, which reads the
 * stored sets again before publishing. An empty optional is a success with nothing to report;
 * errors are kept apart from it.
 */
#include "summarize_pipeline/summarize_since.hpp"

#include "db/db.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/summary_scope.hpp"
#include "summarize/build_prompt.hpp"
#include "summarize/find_existing.hpp"
#include "summarize/group_existing.hpp"
#include "summarize/head_commit.hpp"
#include "summarize/whole_diff.hpp"
#include "summarize_pipeline/model_calls.hpp"
#include "utils/text.hpp"

namespace ravlin::summarize {

namespace {

constexpr float kTemperature = 0.2f;

// A message made only of whitespace counts as missing, so a set holding "  \n" does not stop a new
// request.
bool has_generated_message(const find_existing::FoundSetForCurrent& found) {
  return found.change_set && found.change_set->generated_commit_message &&
         !utils::trim_unicode(*found.change_set->generated_commit_message).empty();
}

}  // namespace

Result<std::optional<std::int64_t>> summarize_since(const platform::AppHandle& app,
                                                    std::optional<std::int64_t> evolution_id, const std::string& base,
                                                    std::stop_token stop) {
  const db::DbPool& pool = db::managed_pool(app);
  auto scope = TRY(state::summary_scope::load_summary_scope(app, base));
  if (!scope) return std::optional<std::int64_t>{};
  auto found = TRY(find_existing::by_base_with_hashes(pool, scope->base_commit_id, scope->hashes));
  const bool has_message = has_generated_message(found);
  // The id and the message test are both taken before found is moved into the grouping below.
  const std::optional<std::int64_t> stored = found.change_set ? std::optional(found.change_set->id) : std::nullopt;
  const auto map = group_existing::from_change_sets({std::move(found)});
  // Both conditions are needed: one unsummarized hash, or full coverage with a blank message,
  // sends all changes of the scope again, not just the uncovered ones.
  if (map.unsummarized_hashes.empty() && has_message) return stored;
  return pipelines::whole_diff::analyze(app, std::nullopt, scope->base_commit_id, evolution_id,
                                        std::move(scope->changes), base, std::nullopt, stop);
}

Result<std::optional<std::int64_t>> pipelines::whole_diff::analyze(
    const platform::AppHandle& app, std::optional<std::int64_t> commit_id, std::optional<std::int64_t> base_commit_id,
    std::optional<std::int64_t> evolution_id, std::vector<shared_types::Change> changes,
    const std::optional<std::string>& base, const std::optional<std::string>& commit_message, std::stop_token stop) {
  if (changes.empty()) return std::optional<std::int64_t>{};
  const std::string dir = TRY(state::config_dir::get_config_dir(app));
  const db::DbPool& pool = db::managed_pool(app);
  // The base commit is settled before the model is asked, so no request is spent on a summary that
  // could not be stored.
  const auto base_id = TRY(summarize::head_commit::store(pool, dir, base_commit_id));
  if (!base_id) return std::optional<std::int64_t>{};

  // The prompt must be built here, because the changes are moved into the grouping after the
  // reply.
  const std::string user_prompt = build_prompt::whole_diff(changes);
  const auto items = TRY(model_calls::request_json(app, kChangesetSummariesOperation,
                                                   build_prompt::commit_message_system_prompt(), user_prompt,
                                                   token_budgets::changeset_summaries_budget, kTemperature, stop));
  const auto grouped = partition_changes(std::move(changes), items);
  std::string message;
  // Joins the summaries with a blank line between them: "feat: a" and "fix: b" become "feat: a",
  // an empty line, "fix: b". No items leave the message empty.
  for (const auto& item : items) {
    if (!message.empty()) message += "\n\n";
    message += item.summary;
  }
  const std::int64_t id = TRY(
      db::store_whole_diff_changeset::store(pool, grouped, commit_id, *base_id, commit_message, message, evolution_id));
  // Runs after the store so that the lookup can find the new set.
  TRY_VOID(emit_update(app, pool, base));
  return std::optional<std::int64_t>{id};
}

Result<void> pipelines::whole_diff::emit_update(const platform::AppHandle& app, const db::DbPool& pool,
                                                const std::optional<std::string>& base) {
  std::vector<find_existing::FoundSetForCurrent> found;
  if (base) {
    found = TRY(state::summary_scope::found_change_sets_since(app, *base));
  } else {
    const std::string dir = TRY(state::config_dir::get_config_dir(app));
    found = TRY(find_existing::for_current_state(pool, dir));
  }
  // Both branches deliver the same list type, so sets found by base and by current state are
  // grouped alike.
  state::change_map::update(app, group_existing::from_change_sets(std::move(found)));
  return {};
}

}  // namespace ravlin::summarize

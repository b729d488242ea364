/*
 * Answers the evolve state after refreshing it with the changes git reports, or clears it.
 */
#include "commands/evolve_state.hpp"

#include <vector>

#include "commands/helpers.hpp"
#include "git/query.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"

namespace ravlin::commands::evolve_state {

Result<shared_types::EvolveState> get_evolve_state(const platform::AppHandle& app) {
  auto configured = state::config_dir::get_config_dir_if_set(app);
  if (!configured) return std::unexpected(helpers::capture_err("get_evolve_state", configured.error()));
  // Without a configured directory the canonical one is examined.
  const std::string dir = configured->value_or(state::config_dir::canonical_options(app).dir.string());
  std::vector<shared_types::Change> changes;
  // A failed status, for example in a folder that is no repository, leaves the list empty, so the
  // refresh still runs, as it would with no changes.
  if (auto status = ravlin::git::query::status(dir)) changes = std::move(status->changes);
  return state::evolve_state::refresh(app, changes);
}

shared_types::EvolveState clear_evolve_state(const platform::AppHandle& app) { return state::evolve_state::clear(app); }

}  // namespace ravlin::commands::evolve_state

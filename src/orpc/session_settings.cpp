/*
 * Builds the routers for developer settings, prompt history, evolve state and preferences, each a
 * thin layer over command bodies. Most failures are mapped by answer_twin under the procedure key;
 * the evolve state group maps its own so that the log line carries a different target. Handlers
 * that return a body's answer directly add no log line.
 */
#include "orpc/session_settings.hpp"

#include <string>
#include <vector>

#include "commands/dev_configs.hpp"
#include "commands/evolve_state.hpp"
#include "commands/ui_prefs.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc {

namespace dev_configs {

Router routes() {
  namespace cmd = commands::dev_configs;
  using shared_types::SetInput;
  Router r;
  // The schemas do not depend on the running application, so the context is unused.
  r.add("schemas", procedure([](const OrpcCtx&) -> HandlerResult<std::vector<configurable::ConfigurableSchema>> {
          return cmd::dev_configs_schemas();
        }));
  // The output is a generic JSON value, so its keys are written sorted rather than in a declared
  // field order.
  r.add("values", procedure([](const OrpcCtx& ctx) -> HandlerResult<wire::Value> {
          return helpers::answer_twin("devConfigs.values", cmd::dev_configs_values(ctx.app));
        }));
  // Success answers null; a caller that wants the resulting values has to ask for them separately.
  r.add("set", procedure<SetInput>([](const OrpcCtx& ctx, SetInput in) -> HandlerResult<void> {
          return helpers::answer_twin("devConfigs.set", cmd::dev_config_set(ctx.app, in.struct_name, in.value));
        }));
  return r;
}

}  // namespace dev_configs

namespace prompt_history {

Router routes() {
  namespace cmd = commands::ui_prefs;
  using shared_types::AddInput;
  Router r;
  r.add("get", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::vector<std::string>> {
          return helpers::answer_twin("promptHistory.get", cmd::get_prompt_history(ctx.app));
        }));
  r.add("add", procedure<AddInput>([](const OrpcCtx& ctx, AddInput in) -> HandlerResult<shared_types::OkResult> {
          return helpers::answer_twin("promptHistory.add", cmd::add_to_prompt_history(ctx.app, in.prompt));
        }));
  return r;
}

}  // namespace prompt_history

namespace evolve_state {

// Gives the same error record as internal_err and differs only in the target of the log line.
RpcError evolve_state_err(std::string_view procedure, const Error& error) {
  return helpers::internal_err_logged_as(kLogTarget, procedure, error);
}

Router routes() {
  namespace cmd = commands::evolve_state;
  Router r;
  r.add("get", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::EvolveState> {
          // Spells out the steps of answer_twin, which has no parameter for a log target. The
          // state is moved out only after the failure check.
          auto state = cmd::get_evolve_state(ctx.app);
          if (!state) return std::unexpected(evolve_state_err("evolveState.get", state.error()));
          return std::move(*state);
        }));
  // Answers with a state rather than a bare confirmation, so the caller can show it without a
  // second call.
  r.add("clear", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::EvolveState> {
          return cmd::clear_evolve_state(ctx.app);
        }));
  return r;
}

}  // namespace evolve_state

namespace preferences {

Router routes() {
  Router r;
  // The stored preferences are only read through this group; it registers no procedure that writes
  // them.
  r.add("get", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::GlobalPreferences> {
          return helpers::answer_twin("preferences.get", commands::ui_prefs::get_global_preferences(ctx.app));
        }));
  return r;
}

}  // namespace preferences

}  // namespace ravlin::orpc

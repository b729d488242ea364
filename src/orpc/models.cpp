/*
 * Builds the routers for cached model names and for command-line tools. The cache handlers work
 * through the application handle, while the tool handlers take only the call's stop token.
 * Failures that pass through answer_twin are logged under the full procedure key, which has to be
 * kept in step with the bare name registered beside it.
 */
#include "orpc/models.hpp"

#include <optional>
#include <string>
#include <vector>

#include "commands/cli_tool.hpp"
#include "commands/ui_prefs.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc {

namespace models {

Router routes() {
  namespace cmd = commands::ui_prefs;
  using shared_types::OkResult;
  using shared_types::ProviderInput;
  using shared_types::SetCachedInput;
  Router r;
  // The optional lets the answer tell a provider without a list from one whose stored list is
  // empty.
  r.add("getCached",
        procedure<ProviderInput>(
            [](const OrpcCtx& ctx, ProviderInput in) -> HandlerResult<std::optional<std::vector<std::string>>> {
              return helpers::answer_twin("models.getCached", cmd::get_cached_models(ctx.app, in.provider));
            }));
  r.add("setCached", procedure<SetCachedInput>([](const OrpcCtx& ctx, SetCachedInput in) -> HandlerResult<OkResult> {
          return helpers::answer_twin("models.setCached", cmd::set_cached_models(ctx.app, in.provider, in.models));
        }));
  r.add("clearCached", procedure<ProviderInput>([](const OrpcCtx& ctx, ProviderInput in) -> HandlerResult<OkResult> {
          return helpers::answer_twin("models.clearCached", cmd::clear_cached_models(ctx.app, in.provider));
        }));
  return r;
}

}  // namespace models

namespace cli {

Router routes() {
  namespace cmd = commands::cli_tool;
  using shared_types::ListModelsInput;
  Router r;
  // Returned without answer_twin, so this handler writes no "orpc error" line.
  r.add("checkTools", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::CliToolsState> {
          return cmd::check_cli_tools(ctx.stop);
        }));
  r.add("listModels", procedure<ListModelsInput>(
                          [](const OrpcCtx& ctx, ListModelsInput in) -> HandlerResult<std::vector<std::string>> {
                            // The stop token lets the body notice that the bridge is shutting down
                            // while the listing runs.
                            return helpers::answer_twin("cli.listModels", cmd::list_cli_models(in.tool, ctx.stop));
                          }));
  return r;
}

}  // namespace cli

}  // namespace ravlin::orpc

/*
 * Builds three routers whose handlers each call one command function and pass its result to
 * helpers::answer_twin under the full key. They fall into two kinds: reads, which report what was
 * found, and edits, which take a decoded input record, also hand over ctx.stop and answer a
 * ConfigEditApplyResult. The launchd and scanner groups both draw on commands::scanner, while
 * homebrew has a command namespace to itself.
 */
#include "orpc/adoption.hpp"

#include <optional>
#include <vector>

#include "commands/homebrew.hpp"
#include "commands/scanner.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc {

using shared_types::ConfigEditApplyResult;

namespace homebrew {

Router routes() {
  namespace cmd = commands::homebrew;
  using shared_types::AddItemsInput;
  using shared_types::ApplyDiffInput;
  Router r;
  r.add("getStateDiff", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::HomebrewState> {
          return helpers::answer_twin("homebrew.getStateDiff", cmd::homebrew_get_state_diff(ctx.app));
        }));
  r.add("applyDiff",
        procedure<ApplyDiffInput>([](const OrpcCtx& ctx, ApplyDiffInput in) -> HandlerResult<ConfigEditApplyResult> {
          // ctx.stop travels with the four edits (applyDiff, addItems, applyItems, applyDefaults);
          // the reads are called without it.
          return helpers::answer_twin("homebrew.applyDiff", cmd::homebrew_apply_diff(ctx.app, in.diff, ctx.stop));
        }));
  r.add("addItems",
        procedure<AddItemsInput>([](const OrpcCtx& ctx, AddItemsInput in) -> HandlerResult<ConfigEditApplyResult> {
          return helpers::answer_twin("homebrew.addItems", cmd::homebrew_add_items(ctx.app, in.items, ctx.stop));
        }));
  return r;
}

}  // namespace homebrew

namespace launchd {

// The alias points at commands::scanner, not at a namespace named after the group, so changes to
// those commands reach this router and the scanner one below.
Router routes() {
  namespace cmd = commands::scanner;
  using shared_types::ApplyItemsInput;
  Router r;
  r.add("scanItems", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::vector<shared_types::LaunchdItem>> {
          return helpers::answer_twin("launchd.scanItems", cmd::scan_launchd_items(ctx.app));
        }));
  r.add("applyItems",
        procedure<ApplyItemsInput>([](const OrpcCtx& ctx, ApplyItemsInput in) -> HandlerResult<ConfigEditApplyResult> {
          // The key is written out in full as "launchd.applyItems", although the procedure is
          // registered as "applyItems"; renaming one means renaming the other.
          return helpers::answer_twin("launchd.applyItems", cmd::apply_launchd_items(ctx.app, in.items, ctx.stop));
        }));
  return r;
}

}  // namespace launchd

namespace scanner {

Router routes() {
  namespace cmd = commands::scanner;
  using shared_types::ApplyDefaultsInput;
  Router r;
  r.add("getRecommendedPrompt",
        procedure([](const OrpcCtx&) -> HandlerResult<std::optional<shared_types::RecommendedPrompt>> {
          // Needs nothing from the application, so the context stays unnamed. The answer is
          // optional: having no prompt to suggest is a success, not an error.
          return helpers::answer_twin("scanner.getRecommendedPrompt", cmd::get_recommended_prompt());
        }));
  r.add("scanDefaults", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::SystemDefaultsScan> {
          return helpers::answer_twin("scanner.scanDefaults", cmd::scan_system_defaults(ctx.app));
        }));
  r.add("applyDefaults", procedure<ApplyDefaultsInput>(
                             [](const OrpcCtx& ctx, ApplyDefaultsInput in) -> HandlerResult<ConfigEditApplyResult> {
                               return helpers::answer_twin("scanner.applyDefaults",
                                                           cmd::apply_system_defaults(ctx.app, in.defaults, ctx.stop));
                             }));
  return r;
}

}  // namespace scanner

}  // namespace ravlin::orpc

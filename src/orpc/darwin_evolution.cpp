// The evolution procedures: they run the bodies of the evolve commands and
// answer their failures as error records under the procedure's key.

#include "commands/evolve.hpp"
#include "commands/rollback.hpp"
#include "orpc/darwin.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/core.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc::darwin {

namespace {

using shared_types::AdoptManualChangesResult;
using shared_types::BuildCheckResult;
using shared_types::EvolveAnswerInput;
using shared_types::EvolveCancelResult;
using shared_types::EvolveInput;
using shared_types::FixWithAiInput;
using shared_types::OkResult;

}  // namespace

// Handlers capture nothing and get their state through the context at each call, so the router can
// outlive this function. The key inside a handler must match the name it is added under.
void add_evolution_procedures(Router& router) {
  router.add("evolve", procedure<EvolveInput>([](const OrpcCtx& ctx, EvolveInput in) -> HandlerResult<void> {
               // Success carries no value: the caller learns from this reply only that the run
               // ended without an error.
               return helpers::answer_twin("darwin.evolve", commands::evolve::run_evolve(ctx.app, in.description));
             }));
  router.add("fixWithAi", procedure<FixWithAiInput>([](const OrpcCtx& ctx, FixWithAiInput in) -> HandlerResult<void> {
               // Passes the error text along with its type, both taken from the input as the
               // caller sent them.
               return helpers::answer_twin("darwin.fixWithAi",
                                           commands::evolve::run_fix(ctx.app, in.error, in.error_type));
             }));
  router.add("evolveCancel", procedure([](const OrpcCtx& ctx) -> HandlerResult<EvolveCancelResult> {
               // Returned without `answer_twin`, so the command's own result must already fit the
               // handler's result type.
               return commands::evolve::cancel_evolve(ctx.app);
             }));
  router.add("evolveAnswer",
             procedure<EvolveAnswerInput>([](const OrpcCtx& ctx, EvolveAnswerInput in) -> HandlerResult<OkResult> {
               // The input is the handler's own copy, so the answer can be moved out of it instead
               // of being copied again.
               return helpers::answer_twin("darwin.evolveAnswer",
                                           commands::evolve::answer_evolve_question(ctx.app, std::move(in.answer)));
             }).without_output_description());
  router.add("buildCheck", procedure([](const OrpcCtx& ctx) -> HandlerResult<BuildCheckResult> {
               return helpers::answer_twin("darwin.buildCheck", commands::rollback::darwin_build_check(ctx.app));
             }));
  router.add("evolveFromManual", procedure([](const OrpcCtx& ctx) -> HandlerResult<AdoptManualChangesResult> {
               // TRY ends the handler on a failed adoption; past it, `id` is the plain value,
               // which only needs wrapping in the result record.
               auto id = TRY(helpers::answer_twin("darwin.evolveFromManual",
                                                  commands::rollback::darwin_adopt_manual_changes(ctx.app)));
               return AdoptManualChangesResult{id};
             }));
}

}  // namespace ravlin::orpc::darwin

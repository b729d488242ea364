// The rollback, restore and apply-state procedures.

#include "commands/restore.hpp"
#include "commands/rollback.hpp"
#include "orpc/darwin.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "state/rebuild_status.hpp"

namespace ravlin::orpc::darwin {

// These handlers remember nothing between calls. The steps of a restore are tied together only by
// what the commands keep and by the hash the caller sends.
void add_restore_procedures(Router& router) {
  using shared_types::RestoreTargetInput;
  router.add("rollbackErase", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::RollbackResult> {
               return helpers::answer_twin("darwin.rollbackErase", commands::rollback::rollback_erase(ctx.app));
             }));
  router.add("prepareRestore",
             procedure<RestoreTargetInput>([](const OrpcCtx& ctx, RestoreTargetInput in) -> HandlerResult<void> {
               // Takes the hash of the target; the caller needs it again for `finalizeRestore`.
               return helpers::answer_twin("darwin.prepareRestore",
                                           commands::restore::prepare_restore(ctx.app, in.target_hash));
             }));
  router.add("abortRestore", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
               // Needs no hash, so the caller can't choose which restore is given up.
               return helpers::answer_twin("darwin.abortRestore", commands::restore::abort_restore(ctx.app));
             }));
  router.add("finalizeRestore",
             procedure<RestoreTargetInput>([](const OrpcCtx& ctx, RestoreTargetInput in) -> HandlerResult<void> {
               // The hash is sent anew and not compared here with the one given to
               // `prepareRestore`.
               return helpers::answer_twin("darwin.finalizeRestore",
                                           commands::restore::run_finalize_restore(ctx.app, in.target_hash));
             }));
  router.add("rebuildStatus", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::RebuildStatus> {
               // Reads the stored state directly; with no command behind it, there is no failure
               // to put under a key.
               return state::rebuild_status::get(ctx.app);
             }));
}

}  // namespace ravlin::orpc::darwin

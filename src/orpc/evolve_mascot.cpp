/*
 * Each handler makes its `peek` call first and passes the outcome, with the procedure's key and
 * the command's name, to `run_window_step`, which turns it into the answer.
 */
#include "orpc/evolve_mascot.hpp"

#include "orpc/window_procedures.hpp"
#include "peek/peek.hpp"

namespace ravlin::orpc::evolve_mascot {

using shared_types::OkResult;

Router routes() {
  Router r;
  r.add("show", procedure([](const OrpcCtx& ctx) -> HandlerResult<OkResult> {
          return detail::run_window_step("evolveMascot.show", "evolve_mascot_show", peek::show_evolve_mascot(ctx.app));
        }));
  r.add("hide", procedure([](const OrpcCtx& ctx) -> HandlerResult<OkResult> {
          return detail::run_window_step("evolveMascot.hide", "evolve_mascot_hide", peek::hide_evolve_mascot(ctx.app));
        }));
  return r;
}

}  // namespace ravlin::orpc::evolve_mascot

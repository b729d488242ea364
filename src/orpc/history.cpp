/*
 * Builds the router of two procedures whose handlers pass decoded input to a shared body and turn
 * its failure into an error record through answer_twin. The full keys given to answer_twin serve
 * the log line only and are written by hand, so renaming a procedure means changing both strings.
 */
#include "orpc/history.hpp"

#include "commands/helpers.hpp"
#include "commands/history.hpp"
#include "history/get_history.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/history.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc::history {

Router routes() {
  using shared_types::GenerateHistoryFromInput;
  using shared_types::GetHistoryInput;
  Router router;
  // The command get_history always asks for the first page; the procedure
  // passes the page it was asked for to the same body.
  router.add("get", procedure<GetHistoryInput>([](const OrpcCtx& ctx,
                                                  GetHistoryInput in) -> HandlerResult<shared_types::HistoryPage> {
               // The body is called directly here, so captured is handed the command's name along
               // with the result before the error is mapped.
               return helpers::answer_twin(
                   "history.get", commands::helpers::captured("get_history", ravlin::history::get_history::get_history(
                                                                                 ctx.app, in.limit, in.offset)));
             }));
  router.add(
      "generateFrom",
      procedure<GenerateHistoryFromInput>([](const OrpcCtx& ctx, GenerateHistoryFromInput in) -> HandlerResult<void> {
        // The stop token goes along so that the body can notice a shutdown of the bridge.
        return helpers::answer_twin("history.generateFrom", commands::history::generate_history_from(
                                                                ctx.app, in.commit_hash, in.number, ctx.stop));
      }));
  return router;
}

}  // namespace ravlin::orpc::history

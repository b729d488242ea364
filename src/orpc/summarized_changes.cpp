/*
 * Binds four procedures to command bodies and returns them as one router. Two handlers go to
 * commands::history and two to commands::summarize; in each, the command runs first and
 * helpers::answer_twin then makes the reply from its outcome. The handlers keep no state of their
 * own and work from the context they are given.
 */
#include "orpc/summarized_changes.hpp"

#include "commands/history.hpp"
#include "commands/summarize.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/history.hpp"

namespace ravlin::orpc::summarized_changes {

Router routes() {
  using shared_types::SemanticChangeMap;
  Router router;
  // Two spellings must stay in step: the bare name registered here and the prefixed key given to
  // answer_twin.
  router.add("getChangeMap", procedure([](const OrpcCtx& ctx) -> HandlerResult<SemanticChangeMap> {
               return helpers::answer_twin("summarizedChanges.getChangeMap",
                                           commands::history::get_change_map(ctx.app));
             }));
  router.add("findChangeMap", procedure([](const OrpcCtx& ctx) -> HandlerResult<SemanticChangeMap> {
               return helpers::answer_twin("summarizedChanges.findChangeMap",
                                           commands::history::find_change_map(ctx.app));
             }));
  // Unlike the history commands, the summarize commands also take ctx.stop, so the request's stop
  // signal must be passed on here.
  router.add("summarizeCurrent", procedure([](const OrpcCtx& ctx) -> HandlerResult<SemanticChangeMap> {
               return helpers::answer_twin("summarizedChanges.summarizeCurrent",
                                           commands::summarize::run_summarize_current(ctx.app, ctx.stop));
             }));
  router.add("generateCommitMessage", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::string> {
               return helpers::answer_twin("summarizedChanges.generateCommitMessage",
                                           commands::summarize::run_generate_commit_message(ctx.app, ctx.stop));
             }));
  return router;
}

}  // namespace ravlin::orpc::summarized_changes

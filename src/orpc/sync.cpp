/*
 * Binds the account commands for status, push and pull to procedures without input, each passing
 * its command's outcome through helpers::answer_twin.
 */
#include "orpc/sync.hpp"

#include "commands/account.hpp"
#include "orpc/helpers.hpp"

namespace ravlin::orpc::sync {

namespace cmd = commands::account;

Router routes() {
  using shared_types::SyncRemoteStatus;
  using shared_types::SyncResult;
  Router r;
  // The router gets the bare name, answer_twin the key with its "sync." prefix; a rename has to
  // change both.
  r.add("status", procedure([](const OrpcCtx& ctx) -> HandlerResult<SyncRemoteStatus> {
          return helpers::answer_twin("sync.status", cmd::sync_status(ctx.app));
        }));
  r.add("push", procedure([](const OrpcCtx& ctx) -> HandlerResult<SyncResult> {
          return helpers::answer_twin("sync.push", cmd::sync_push(ctx.app));
        }));
  r.add("pull", procedure([](const OrpcCtx& ctx) -> HandlerResult<SyncResult> {
          return helpers::answer_twin("sync.pull", cmd::sync_pull(ctx.app));
        }));
  return r;
}

}  // namespace ravlin::orpc::sync

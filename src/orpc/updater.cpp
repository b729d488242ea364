/*
 * Connects the update commands to procedures. A handler calls its command with ctx.app, and
 * helpers::answer_twin turns the outcome into the reply. The check and the two installs also pass
 * ctx.stop on, while relaunching and clearing the pin run without it.
 */
#include "orpc/updater.hpp"

#include "commands/updater.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/prefs.hpp"
#include "shared_types/procedure_inputs.hpp"

namespace ravlin::orpc::updater {

namespace cmd = commands::updater;

Router routes() {
  using shared_types::InstallVersionInput;
  using shared_types::UpdateInfo;
  Router r;
  // The optional lets a successful check carry no UpdateInfo, which stays distinct from a check
  // that failed.
  r.add("checkUpdate", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::optional<UpdateInfo>> {
          return helpers::answer_twin("updater.checkUpdate", cmd::check_update(ctx.app, ctx.stop));
        }));
  r.add("installUpdate", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
          return helpers::answer_twin("updater.installUpdate", cmd::install_update(ctx.app, ctx.stop));
        }));
  // The one handler here with an input, so its type is named for procedure; in.version reaches the
  // command unchanged.
  r.add("installVersion",
        procedure<InstallVersionInput>([](const OrpcCtx& ctx, InstallVersionInput in) -> HandlerResult<void> {
          return helpers::answer_twin("updater.installVersion", cmd::install_version(ctx.app, in.version, ctx.stop));
        }));
  r.add("relaunch", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
          return helpers::answer_twin("updater.relaunch", cmd::relaunch_after_update(ctx.app));
        }));
  r.add("clearPinnedVersion", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
          return helpers::answer_twin("updater.clearPinnedVersion", cmd::clear_pinned_version(ctx.app));
        }));
  return r;
}

}  // namespace ravlin::orpc::updater

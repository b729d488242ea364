/*
 * Binds the prepare, finalise and abort steps of a restore to their functions. No target is kept
 * here between the steps, so the caller has to send targetHash with both prepare and finalise;
 * abort takes none.
 */
#include "commands/restore.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_restore(CommandTable& table) {
  table.add({"prepare_restore", Mode::Async, "darwin.prepareRestore"}, [](const Call& call) -> Reply {
    auto target = TRY(call.args.required<std::string>("targetHash"));
    return reply(restore::prepare_restore(call.app, target));
  });
  table.add({"finalize_restore", Mode::Async, "darwin.finalizeRestore"}, [](const Call& call) -> Reply {
    auto target = TRY(call.args.required<std::string>("targetHash"));
    return reply(restore::run_finalize_restore(call.app, target));
  });
  table.add({"abort_restore", Mode::Async, "darwin.abortRestore"},
            [](const Call& call) { return reply(restore::abort_restore(call.app)); });
}

}  // namespace ravlin::commands::table

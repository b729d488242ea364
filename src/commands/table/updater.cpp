/*
 * Binds the update commands to their functions in commands::updater. A handler takes the
 * application handle from the Call, the checks and installs also take its stop token, and reply()
 * wraps the outcome. The relaunch is registered Sync, the rest Async.
 */
#include "commands/updater.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_updater(CommandTable& table) {
  table.add({"check_update", Mode::Async, "updater.checkUpdate"},
            [](const Call& call) { return reply(updater::check_update(call.app, call.stop)); });
  table.add({"install_update", Mode::Async, "updater.installUpdate"},
            [](const Call& call) { return reply(updater::install_update(call.app, call.stop)); });
  // The return type is spelled out because TRY may leave early on a missing argument, and both
  // exits must give a Reply.
  table.add({"install_version", Mode::Async, "updater.installVersion"}, [](const Call& call) -> Reply {
    const auto version = TRY(call.args.required<std::string>("version"));
    return reply(updater::install_version(call.app, version, call.stop));
  });
  table.add({"relaunch_after_update", Mode::Sync, "updater.relaunch"},
            [](const Call& call) { return reply(updater::relaunch_after_update(call.app)); });
  table.add({"clear_pinned_version", Mode::Async, "updater.clearPinnedVersion"},
            [](const Call& call) { return reply(updater::clear_pinned_version(call.app)); });
}

}  // namespace ravlin::commands::table

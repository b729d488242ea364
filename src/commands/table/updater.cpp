#include "commands/table/groups.hpp"
#include "commands/updater.hpp"

namespace ravlin::commands::table {

void register_updater(CommandTable& table) {
  table.add("check_update", [](const Call& call) { return reply(updater::check_update(call.app, call.stop)); });
  table.add("install_update", [](const Call& call) { return reply(updater::install_update(call.app, call.stop)); });
  table.add("install_version", [](const Call& call) -> Reply {
    const auto version = TRY(call.args.required<std::string>("version"));
    return reply(updater::install_version(call.app, version, call.stop));
  });
  table.add("relaunch_after_update", [](const Call& call) { return reply(updater::relaunch_after_update(call.app)); });
  table.add("clear_pinned_version", [](const Call& call) { return reply(updater::clear_pinned_version(call.app)); });
}

}  // namespace ravlin::commands::table

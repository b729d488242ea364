/*
 * Binds the rollback, build check and manual change commands to their functions, each given just
 * the app handle.
 */
#include "commands/rollback.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_rollback(CommandTable& table) {
  table.add({"rollback_erase", Mode::Async, "darwin.rollbackErase"},
            [](const Call& call) { return reply(rollback::rollback_erase(call.app)); });
  table.add({"darwin_build_check", Mode::Async, "darwin.buildCheck"},
            [](const Call& call) { return reply(rollback::darwin_build_check(call.app)); });
  // The dotted name differs from the command name here, so a search for one will not find the
  // other.
  table.add({"darwin_adopt_manual_changes", Mode::Async, "darwin.evolveFromManual"},
            [](const Call& call) { return reply(rollback::darwin_adopt_manual_changes(call.app)); });
}

}  // namespace ravlin::commands::table

/*
 * Binds two developer commands, a test notification and the clearing of stored state, to their
 * debug functions, which need nothing but the app handle.
 */
#include "commands/debug.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_debug(CommandTable& table) {
  table.add({"developer_send_test_notification", Mode::Async, ""},
            [](const Call& call) { return reply(debug::developer_send_test_notification(call.app)); });
  table.add({"developer_clear_stored_state", Mode::Async, ""},
            [](const Call& call) { return reply(debug::developer_clear_stored_state(call.app)); });
}

}  // namespace ravlin::commands::table

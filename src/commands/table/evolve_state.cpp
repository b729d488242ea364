/*
 * Binds the reading and clearing of the evolve state to their functions, passing the app handle
 * and replying with whatever result comes back.
 */
#include "commands/evolve_state.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_evolve_state(CommandTable& table) {
  table.add({"get_evolve_state", Mode::Async, "evolveState.get"},
            [](const Call& call) { return reply(evolve_state::get_evolve_state(call.app)); });
  table.add({"clear_evolve_state", Mode::Async, "evolveState.clear"},
            [](const Call& call) { return reply(evolve_state::clear_evolve_state(call.app)); });
}

}  // namespace ravlin::commands::table

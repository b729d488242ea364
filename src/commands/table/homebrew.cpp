/*
 * Binds the Homebrew commands to their functions: one reports a state difference, the other two
 * change something from decoded input.
 */
#include "commands/homebrew.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_homebrew(CommandTable& table) {
  table.add({"homebrew_get_state_diff", Mode::Async, "homebrew.getStateDiff"},
            [](const Call& call) { return reply(homebrew::homebrew_get_state_diff(call.app)); });
  // The diff comes from the caller and is not computed again here, so it can be older than the
  // current state.
  table.add({"homebrew_apply_diff", Mode::Async, "homebrew.applyDiff"}, [](const Call& call) -> Reply {
    auto diff = TRY(call.args.required<shared_types::HomebrewState>("diff"));
    return reply(homebrew::homebrew_apply_diff(call.app, diff, call.stop));
  });
  // The whole list is decoded before the call, so one malformed item rejects the request and
  // nothing is added.
  table.add({"homebrew_add_items", Mode::Async, "homebrew.addItems"}, [](const Call& call) -> Reply {
    auto items = TRY(call.args.required<std::vector<shared_types::HomebrewItem>>("items"));
    return reply(homebrew::homebrew_add_items(call.app, items, call.stop));
  });
}

}  // namespace ravlin::commands::table

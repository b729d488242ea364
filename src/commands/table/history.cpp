/*
 * Binds the history commands together with the change map and commit message commands, which is
 * why two command headers are included. Commands that may generate summaries also receive the
 * call's stop token, so that a cancelled call can reach the running work.
 */
#include "commands/history.hpp"
#include "commands/summarize.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_history(CommandTable& table) {
  table.add({"get_history", Mode::Async, "history.get"},
            [](const Call& call) { return reply(history::get_history(call.app)); });
  table.add({"generate_history_from", Mode::Async, "history.generateFrom"}, [](const Call& call) -> Reply {
    auto hash = TRY(call.args.required<std::string>("commitHash"));
    // The number is read as an unsigned 64-bit integer and passed on beside the hash without being
    // checked against it.
    auto number = TRY(call.args.required<std::uint64_t>("number"));
    return reply(history::generate_history_from(call.app, hash, number, call.stop));
  });
  table.add({"get_change_map", Mode::Async, "summarizedChanges.getChangeMap"},
            [](const Call& call) { return reply(history::get_change_map(call.app)); });
  table.add({"find_change_map", Mode::Async, "summarizedChanges.findChangeMap"},
            [](const Call& call) { return reply(history::find_change_map(call.app)); });
  // This handler may produce missing summaries before it answers, whereas the two change map
  // queries above get no stop token.
  table.add({"summarize_current", Mode::Async, "summarizedChanges.summarizeCurrent"},
            [](const Call& call) { return reply(summarize::run_summarize_current(call.app, call.stop)); });
  table.add({"generate_commit_message", Mode::Async, "summarizedChanges.generateCommitMessage"},
            [](const Call& call) { return reply(summarize::run_generate_commit_message(call.app, call.stop)); });
}

}  // namespace ravlin::commands::table

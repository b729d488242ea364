/*
 * Binds the git commands to their functions, from status queries to creating a commit. The queries
 * without arguments pass the app handle straight on.
 */
#include "commands/git.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_git(CommandTable& table) {
  table.add({"git_status", Mode::Async, "git.status"},
            [](const Call& call) { return reply(git::git_status(call.app)); });
  table.add({"git_status_and_cache", Mode::Async, "git.statusAndCache"},
            [](const Call& call) { return reply(git::git_status_and_cache(call.app)); });
  table.add({"get_git_state", Mode::Async, "git.state"},
            [](const Call& call) { return reply(git::get_git_state(call.app)); });
  // The file names are decoded as a list of strings, so a single file must also be sent as a list,
  // for example ["flake.nix"].
  table.add({"git_file_diff_contents", Mode::Async, "git.fileDiffContents"}, [](const Call& call) -> Reply {
    auto filenames = TRY(call.args.required<std::vector<std::string>>("filenames"));
    return reply(git::fetch_file_diff_contents(call.app, filenames));
  });
  // The message is required, so a call without one ends before create_commit runs.
  table.add({"git_commit", Mode::Async, "git.commit"}, [](const Call& call) -> Reply {
    auto message = TRY(call.args.required<std::string>("message"));
    return reply(git::create_commit(call.app, message));
  });
}

}  // namespace ravlin::commands::table

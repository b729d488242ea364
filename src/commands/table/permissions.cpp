/*
 * Binds the permission commands and the command-line tool queries, two areas with separate
 * headers, in one group.
 */
#include "commands/permissions.hpp"
#include "commands/cli_tool.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_permissions(CommandTable& table) {
  table.add({"get_permissions", Mode::Async, "permissions.get"},
            [](const Call& call) { return reply(permissions::get_permissions(call.app)); });
  // refresh_permissions gives nothing to reply with, so the answer is null; a caller that wants
  // the permissions asks with get_permissions.
  table.add({"refresh_permissions", Mode::Async, "permissions.refresh"}, [](const Call& call) {
    permissions::refresh_permissions(call.app);
    return reply_null();
  });
  table.add({"permissions_request", Mode::Async, "permissions.request"}, [](const Call& call) -> Reply {
    const auto id = TRY(call.args.required<std::string>("permissionId"));
    return reply(permissions::permissions_request(call.app, id));
  });
  // Both tool queries work without the app handle but take the stop token, so a cancelled call can
  // end them early.
  table.add({"check_cli_tools", Mode::AsyncNoArgs, "cli.checkTools"},
            [](const Call& call) { return reply(cli_tool::check_cli_tools(call.stop)); });
  table.add({"list_cli_models", Mode::Async, "cli.listModels"}, [](const Call& call) -> Reply {
    const auto tool = TRY(call.args.required<std::string>("tool"));
    return reply(cli_tool::list_cli_models(tool, call.stop));
  });
}

}  // namespace ravlin::commands::table

/*
 * Binds the commands that check for Nix, start its installation, report the installation's state
 * and list the flake's hosts. All take no arguments and reply with their function's result.
 */
#include "commands/nix.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_nix(CommandTable& table) {
  table.add({"nix_check", Mode::Async, "nix.check"}, [](const Call& call) { return reply(nix::nix_check(call.app)); });
  table.add({"nix_install_start", Mode::Async, ""},
            [](const Call& call) { return reply(nix::nix_install_start(call.app)); });
  table.add({"get_nix_install_state", Mode::Async, "nix.installState"},
            [](const Call& call) { return reply(nix::get_nix_install_state(call.app)); });
  table.add({"flake_list_hosts", Mode::Async, "flake.listHosts"},
            [](const Call& call) { return reply(nix::flake_list_hosts(call.app)); });
}

}  // namespace ravlin::commands::table

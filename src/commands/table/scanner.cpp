/*
 * Binds the scans of system defaults and launchd items, and the commands that apply chosen entries
 * from them, to the scanner functions. Scans take no input; the apply commands decode a full list
 * first and pass on the stop token.
 */
#include "commands/scanner.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_scanner(CommandTable& table) {
  table.add({"scan_system_defaults", Mode::Async, "scanner.scanDefaults"},
            [](const Call& call) { return reply(scanner::scan_system_defaults(call.app)); });
  // The prompt is obtained without the app handle, so the call parameter stays unnamed.
  table.add({"get_recommended_prompt", Mode::AsyncNoArgs, "scanner.getRecommendedPrompt"},
            [](const Call&) { return reply(scanner::get_recommended_prompt()); });
  table.add({"scan_launchd_items", Mode::Async, "launchd.scanItems"},
            [](const Call& call) { return reply(scanner::scan_launchd_items(call.app)); });
  // The caller sends complete records and not references to an earlier scan, so nothing has to be
  // remembered between scanning and applying.
  table.add({"apply_system_defaults", Mode::Async, "scanner.applyDefaults"}, [](const Call& call) -> Reply {
    auto defaults = TRY(call.args.required<std::vector<shared_types::SystemDefault>>("defaults"));
    return reply(scanner::apply_system_defaults(call.app, defaults, call.stop));
  });
  table.add({"apply_launchd_items", Mode::Async, "launchd.applyItems"}, [](const Call& call) -> Reply {
    auto items = TRY(call.args.required<std::vector<shared_types::LaunchdItem>>("items"));
    return reply(scanner::apply_launchd_items(call.app, items, call.stop));
  });
}

}  // namespace ravlin::commands::table

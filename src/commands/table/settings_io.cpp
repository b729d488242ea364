/*
 * Binds the export and import of settings to their functions.
 */
#include "commands/settings_io.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_settings_io(CommandTable& table) {
  table.add({"settings_export", Mode::Async, "settings.export"}, [](const Call& call) -> Reply {
    // The flag has no default: a caller must state whether secrets are wanted, or the export fails
    // before asking where to save.
    auto include_secrets = TRY(call.args.required<bool>("includeSecrets"));
    return reply(settings_io::settings_export(call.app, include_secrets));
  });
  table.add({"settings_import", Mode::Async, "settings.import"},
            [](const Call& call) { return reply(settings_io::settings_import(call.app)); });
}

}  // namespace ravlin::commands::table

/*
 * Registers settings export and import on a router; each handler runs its command with ctx.app and
 * passes the outcome to helpers::answer_twin under the full procedure key.
 */
#include "orpc/settings.hpp"

#include <optional>

#include "commands/settings_io.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "shared_types/settings_io.hpp"

namespace ravlin::orpc::settings {

Router routes() {
  namespace cmd = commands::settings_io;
  using shared_types::ExportInput;
  Router r;
  // include_secrets goes to the command just as the client sent it; this layer adds no check or
  // default.
  r.add("export",
        procedure<ExportInput>(
            [](const OrpcCtx& ctx, ExportInput in) -> HandlerResult<std::optional<shared_types::ExportResult>> {
              return helpers::answer_twin("settings.export", cmd::settings_export(ctx.app, in.include_secrets));
            }));
  r.add("import", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::optional<shared_types::ImportResult>> {
          return helpers::answer_twin("settings.import", cmd::settings_import(ctx.app));
        }));
  return r;
}

}  // namespace ravlin::orpc::settings

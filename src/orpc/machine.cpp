/*
 * Builds four small routers whose handlers hand the application handle, and any decoded input, to
 * the command bodies. Handlers that go through answer_twin have a failure logged under the
 * procedure key and turned into an error record; the others return the body's answer directly, so
 * no "orpc error" line is written here for them.
 */
#include "orpc/machine.hpp"

#include <optional>
#include <string>

#include "commands/feedback.hpp"
#include "commands/nix.hpp"
#include "commands/permissions.hpp"
#include "orpc/helpers.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "system/install_location.hpp"

namespace ravlin::orpc {

namespace feedback {

Router routes() {
  namespace cmd = commands::feedback;
  using shared_types::GatherMetadataInput;
  Router r;
  r.add("gatherMetadata",
        procedure<GatherMetadataInput>([](const OrpcCtx& ctx,
                                          GatherMetadataInput in) -> HandlerResult<shared_types::FeedbackMetadata> {
          // Only the request field of the decoded record reaches the body.
          return helpers::answer_twin("feedback.gatherMetadata", cmd::feedback_gather_metadata(ctx.app, in.request));
        }));
  r.add("isAvailable",
        procedure([](const OrpcCtx& ctx) -> HandlerResult<bool> { return cmd::feedback_is_available(ctx.app); }));
  // The input type is a bare string, so the call's JSON must itself be a string; a record is
  // refused as bad input before the handler runs.
  r.add("submit", procedure<std::string>([](const OrpcCtx& ctx, std::string payload) -> HandlerResult<bool> {
          return helpers::answer_twin("feedback.submit", cmd::feedback_submit(ctx.app, payload));
        }));
  return r;
}

}  // namespace feedback

namespace nix {

Router routes() {
  Router r;
  r.add("check", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::NixCheckResult> {
          return commands::nix::nix_check(ctx.app);
        }));
  r.add("installState", procedure([](const OrpcCtx& ctx) -> HandlerResult<shared_types::NixInstallState> {
          return commands::nix::get_nix_install_state(ctx.app);
        }));
  return r;
}

}  // namespace nix

namespace permissions {

Router routes() {
  namespace cmd = commands::permissions;
  using shared_types::RequestInput;
  Router r;
  // An empty optional is a successful answer here, not a failure.
  r.add("get", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::optional<shared_types::PermissionsState>> {
          return cmd::get_permissions(ctx.app);
        }));
  // A void handler answers the JSON text null, so the caller learns that the refresh ran but gets
  // no permissions back from this call.
  r.add("refresh", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
          cmd::refresh_permissions(ctx.app);
          return {};
        }));
  r.add("request",
        procedure<RequestInput>([](const OrpcCtx& ctx, RequestInput in) -> HandlerResult<shared_types::Permission> {
          return helpers::answer_twin("permissions.request", cmd::permissions_request(ctx.app, in.permission_id));
        }));
  return r;
}

}  // namespace permissions

namespace system {

Router routes() {
  Router r;
  // The context stays unnamed because the check takes neither the application handle nor the stop
  // token.
  r.add("installLocation", procedure([](const OrpcCtx&) -> HandlerResult<shared_types::InstallLocationState> {
          return ravlin::system::install_location::check_install_location();
        }));
  return r;
}

}  // namespace system

}  // namespace ravlin::orpc

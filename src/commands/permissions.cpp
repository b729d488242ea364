/*
 * Reads the stored permission state, refreshes it through a full check, or requests a single
 * permission. Probing goes through a host object obtained from the app, and only the request can
 * report a failure.
 */
#include "commands/permissions.hpp"

#include "commands/helpers.hpp"
#include "state/permissions_state.hpp"
#include "system/permissions.hpp"

namespace ravlin::commands::permissions {

std::optional<shared_types::PermissionsState> get_permissions(const platform::AppHandle& app) {
  return state::permissions_state::get(app);
}

void refresh_permissions(const platform::AppHandle& app) {
  const auto host = system::permissions::ProbeHost::of(app);
  // The check is passed as a callable that borrows host by reference, so it has to run before this
  // function returns.
  state::permissions_state::refresh(app, [&] { return system::permissions::check_all_permissions(host); });
}

Result<shared_types::Permission> permissions_request(const platform::AppHandle& app, std::string_view id) {
  return helpers::captured("permissions_request",
                           system::permissions::request_permission(id, system::permissions::ProbeHost::of(app)));
}

}  // namespace ravlin::commands::permissions

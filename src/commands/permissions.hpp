#pragma once
// The permission commands: the state of the last check, a new check of
// every permission, and the request of one.

#include <optional>
#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::commands::permissions {

// `get_permissions`: the state of the last check; nothing before the first.
std::optional<shared_types::PermissionsState> get_permissions(const platform::AppHandle& app);
// `refresh_permissions`: checks every permission and publishes the state
// ("permissions_changed"). Never fails.
void refresh_permissions(const platform::AppHandle& app);
// `permissions_request`: the permission's record after its request; an
// unknown id fails with "Unknown permission: <id>" (through capture_err).
Result<shared_types::Permission> permissions_request(const platform::AppHandle& app, std::string_view id);

}  // namespace ravlin::commands::permissions

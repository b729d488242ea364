#pragma once
// The macOS permissions the application holds, as the front end watches
// them ("permissions_changed"; null until the first check). Not persisted.

#include <functional>
#include <optional>

#include "observable/observable.hpp"
#include "platform/app.hpp"
#include "shared_types/system_status.hpp"

namespace ravlin::state::permissions_state {

inline constexpr std::string_view kChangedEvent = "permissions_changed";

using PermissionsObservable = observable::Observable<std::optional<shared_types::PermissionsState>>;

// Starts absent, with one subscriber that sends the value.
PermissionsObservable load_observable(const platform::AppHandle& app);

std::optional<shared_types::PermissionsState> get(const platform::AppHandle& app);

// Runs the permission checks (the system probes' check_all_permissions),
// stores the result and always announces it, then returns it.
shared_types::PermissionsState refresh(const platform::AppHandle& app,
                                       const std::function<shared_types::PermissionsState()>& check_all_permissions);

}  // namespace ravlin::state::permissions_state

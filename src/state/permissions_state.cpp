/*
 * Holds the last permission check result for the front end, where an empty value means either no
 * check yet or no managed observable.
 */
#include "state/permissions_state.hpp"

namespace ravlin::state::permissions_state {

namespace {
using Value = std::optional<shared_types::PermissionsState>;
}

PermissionsObservable load_observable(const platform::AppHandle& app) {
  return PermissionsObservable(Value{}).emit_to(app, std::string(kChangedEvent));
}

Value get(const platform::AppHandle& app) {
  auto obs = observable::managed<Value>(app);
  return obs ? obs->get() : Value{};
}

shared_types::PermissionsState refresh(const platform::AppHandle& app,
                                       const std::function<shared_types::PermissionsState()>& check_all_permissions) {
  // The checks run before the observable is fetched, and their result is returned even when there
  // is nowhere to store it.
  shared_types::PermissionsState result = check_all_permissions();
  if (auto obs = observable::managed<Value>(app)) *obs->write_sync() = result;
  return result;
}

}  // namespace ravlin::state::permissions_state

/*
 * Keeps one handle per process in function-local statics, created on first use. One mutex covers
 * both check and store, so the first setter wins; readers get a copy.
 */
#include "platform/global_app.hpp"

#include <mutex>

namespace ravlin::platform {

namespace {

std::mutex& handle_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<AppHandle>& stored() {
  static std::optional<AppHandle> handle;
  return handle;
}

}  // namespace

bool set_global_app_handle(const AppHandle& app) {
  std::lock_guard lock(handle_mutex());
  if (stored()) return false;
  stored() = app;
  return true;
}

std::optional<AppHandle> global_app_handle() {
  std::lock_guard lock(handle_mutex());
  return stored();
}

}  // namespace ravlin::platform

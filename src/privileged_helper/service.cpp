/*
 * Reports the helper daemon's registration and forwards requests to change it to the host's
 * ServiceManagement object. The summary combines two independent sources: the framework's status
 * number and whether the socket path exists. Opening the settings pane tries the framework first
 * and needs the host's task group only when it falls back to a child process.
 */
#include "privileged_helper/service.hpp"

#include <system_error>

#include "os/paths.hpp"
#include "process/process.hpp"
#include "utils/panic.hpp"

namespace ravlin::privileged_helper::service {

std::string_view status_name(int status) {
  switch (status) {
    case platform::kStatusNotRegistered:
      return "notRegistered";
    case platform::kStatusEnabled:
      return "enabled";
    case platform::kStatusRequiresApproval:
      return "requiresApproval";
    case platform::kStatusNotFound:
      return "notFound";
    default:
      return "unknown";
  }
}

ServiceHost ServiceHost::of(const platform::AppHandle& app) {
  return ServiceHost{platform::ServiceManagement::of(app), os::paths::kHelperSocket, &app.tasks()};
}

HelperServiceStatus status(const ServiceHost& host) {
  HelperServiceStatus result;
  if (auto s = macos::service_status(host)) {
    result.available = true;
    // A daemon waiting for approval counts as registered but not authorized.
    result.registered = *s != platform::kStatusNotRegistered;
    result.authorized = *s == platform::kStatusEnabled;
    result.detail = std::string(status_name(*s));
  } else {
    result.detail = s.error().message();
  }
  // With an error code exists does not throw; a path that cannot be examined counts as no socket.
  std::error_code ec;
  result.socket_available = std::filesystem::exists(host.socket, ec);
  return result;
}

namespace macos {

Result<int> service_status(const ServiceHost& host) { return host.services->daemon_status(kHelperPlistName); }

Result<void> register_service(const ServiceHost& host) { return host.services->register_daemon(kHelperPlistName); }

Result<void> unregister_service(const ServiceHost& host) { return host.services->unregister_daemon(kHelperPlistName); }

void open_login_items_settings(const ServiceHost& host) {
  if (host.services->open_login_items_settings()) return;
  // Checked only on the fallback path, so a host without tasks works as long as the framework
  // opens the pane.
  if (host.tasks == nullptr) ravlin::panic("no task group to reap `open` in");
  // Not waited for; a start failure changes nothing for the request.
  (void)process::spawn_detached(process::Command("open", {std::string(kLoginItemsSettingsUrl)}), *host.tasks);
}

}  // namespace macos

}  // namespace ravlin::privileged_helper::service

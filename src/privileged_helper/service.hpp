#pragma once
// The helper daemon's registration with launchd through ServiceManagement:
// its status for the rest of the application, registering and unregistering
// it, and opening the Login Items pane where the user approves it.
//
// Here the framework is the platform layer's stand-in
// (platform/service_management.hpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/paths.hpp"
#include "platform/app.hpp"
#include "platform/service_management.hpp"
#include "privileged_helper/protocol.hpp"
#include "shared_types/helper_service.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::privileged_helper::service {

using shared_types::HelperServiceStatus;
using shared_types::kHelperLabel;

// The daemon's property list inside the application bundle.
inline constexpr std::string_view kHelperPlistName = "com.halvenbrix.ravlin.helper.plist";
// System Settings at Login Items & Extensions, for `open`.
inline constexpr std::string_view kLoginItemsSettingsUrl =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

// Where the calls look: the framework, the daemon's socket, and the task
// group that reaps `open` when the Login Items pane is opened through it.
// Tests give a stand-in with its own state file, a socket in a temporary
// folder and a group of their own.
struct ServiceHost {
  std::shared_ptr<const platform::ServiceManagement> services;
  std::filesystem::path socket{os::paths::kHelperSocket};
  utils::TaskGroup* tasks = nullptr;

  // The application's: its ServiceManagement stand-in, the daemon's socket
  // and its task group.
  static ServiceHost of(const platform::AppHandle& app);
};

// "notRegistered", "enabled", "requiresApproval", "notFound"; "unknown" for
// any other number.
std::string_view status_name(int status);

// Never fails: a framework error becomes `detail` with `available` false.
HelperServiceStatus status(const ServiceHost& host);

namespace macos {

// The framework's status number of the daemon.
Result<int> service_status(const ServiceHost& host);
Result<void> register_service(const ServiceHost& host);
Result<void> unregister_service(const ServiceHost& host);
// Through the framework when it is offered, else by starting `open` with the
// Login Items address (reaped by the host's tasks); failures are ignored.
void open_login_items_settings(const ServiceHost& host);

}  // namespace macos

}  // namespace ravlin::privileged_helper::service

#pragma once
// The helper daemon's registration with launchd through ServiceManagement:
// its status for the rest of the application, registering and unregistering
// it, and opening the Login Items pane where the user approves it.
//
// Here the framework is the platform layer's stand-in
// (platform/service_management.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_management.hpp"
#include "privileged_helper/protocol.hpp"
#include "shared_types/helper_service.hpp"
#include "utils/error.hpp"

namespace ravlin::privileged_helper::service {

using shared_types::HelperServiceStatus;
using shared_types::kHelperLabel;

// The daemon's property list inside the application bundle.
inline constexpr std::string_view kHelperPlistName = "com.halvenbrix.ravlin.helper.plist";
// System Settings at Login Items & Extensions, for `open`.
inline constexpr std::string_view kLoginItemsSettingsUrl =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

// Where the calls look: the framework and the daemon's socket. Tests give a
// stand-in with its own state file and a socket in a temporary folder.
struct ServiceHost {
  const platform::ServiceManagement* services = &platform::ServiceManagement::system();
  std::filesystem::path socket = protocol::kSocketPath;
};

// "notRegistered", "enabled", "requiresApproval", "notFound"; "unknown" for
// any other number.
std::string_view status_name(int status);

// Never fails: a framework error becomes `detail` with `available` false.
HelperServiceStatus status(const ServiceHost& host = {});

namespace macos {

// The framework's status number of the daemon.
Result<int> service_status(const ServiceHost& host = {});
Result<void> register_service(const ServiceHost& host = {});
Result<void> unregister_service(const ServiceHost& host = {});
// Through the framework when it is offered, else by starting `open` with the
// Login Items address; failures are ignored.
void open_login_items_settings(const ServiceHost& host = {});

}  // namespace macos

}  // namespace ravlin::privileged_helper::service

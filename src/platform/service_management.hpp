#pragma once
// PLATFORM LAYER: stands in for macOS ServiceManagement (SMAppService), the
// framework through which an application registers the launchd daemons in
// its bundle.
//
// On a Mac the system keeps the registration and the user approves a daemon
// in System Settings → General → Login Items & Extensions. Here one JSON file
// keeps that state (written atomically, 0600, in a 0700 folder):
//
//   {"available": true,
//    "daemons": {"<plist name>": {"status": 2}},
//    "registerRefusal": "text",
//    "loginItemsOpened": 1}
//
// - "available": false stands for a macOS without SMAppService; every call
//   then fails with kServiceManagementUnavailable (a missing key means true).
// - "status" is the framework's number: 0 not registered, 1 enabled, 2
//   requires approval, 3 not found; a daemon without an entry is 0.
// - "registerRefusal": when set, registration fails with this text, as the
//   system fails it with its own localized description.
// - "loginItemsOpened" counts the requests to open the Login Items pane,
//   which has no screen to appear on here.
//
// Registering moves a daemon that is not registered (or not found) to
// "requires approval", as macOS does for a daemon the user has not allowed
// yet; an enabled or waiting daemon keeps its state. Approving is the user's
// act outside the program: set_status(name, kStatusEnabled) or an edit of
// the file. A file that cannot be read or parsed makes every call fail with
// that reason; it is never overwritten.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::platform {

inline constexpr std::string_view kServiceManagementUnavailable = "SMAppService is unavailable on this macOS version";

// Registration states as the framework numbers them.
inline constexpr int kStatusNotRegistered = 0;
inline constexpr int kStatusEnabled = 1;
inline constexpr int kStatusRequiresApproval = 2;
inline constexpr int kStatusNotFound = 3;

class AppHandle;

class ServiceManagement {
 public:
  explicit ServiceManagement(std::filesystem::path state_file) : state_file_(std::move(state_file)) {}
  // A stand-in whose state file could not be found: every call fails with
  // the reason.
  explicit ServiceManagement(Result<std::filesystem::path> state_file);

  // The application's stand-in (managed state): "service-management.json" in
  // the shell's data folder of the application. Without the user's folders
  // every call fails with their error ("Unable to resolve home directory").
  static std::shared_ptr<const ServiceManagement> of(const AppHandle& app);

  const std::filesystem::path& state_file() const { return state_file_; }

  // The registration state of the daemon whose property list has this name.
  Result<int> daemon_status(std::string_view plist_name) const;
  Result<void> register_daemon(std::string_view plist_name) const;
  Result<void> unregister_daemon(std::string_view plist_name) const;
  // Opens System Settings at the Login Items pane (here: counts and logs
  // the request).
  Result<void> open_login_items_settings() const;

  // What happens outside the program: the user approves or removes the
  // daemon, the system offers the framework or not, or refuses registration.
  Result<void> set_status(std::string_view plist_name, int status) const;
  Result<void> set_available(bool available) const;
  Result<void> set_register_refusal(std::optional<std::string> refusal) const;
  // How often the Login Items pane was asked for.
  Result<int> login_items_openings() const;

 private:
  struct Json;
  // Reads the state (a missing file is the fresh state), then checks that
  // the framework is offered.
  Result<Json> load() const;
  Result<Json> load_available() const;
  Result<void> save(const Json& state) const;

  std::filesystem::path state_file_;
  std::optional<Error> unresolved_;  // why there is no state file
  mutable std::mutex mu_;
};

}  // namespace ravlin::platform

#pragma once
// The macOS permissions that onboarding shows: six fixed permissions, each
// probed without asking anything (check_all_permissions) and requested on
// the user's command (request_permission): a test file that makes macOS show
// its folder-access prompt, the right pane of System Settings, or the
// registration of the privileged helper.
//
// Everything blocks (child processes, file-system probes, helper requests);
// callers run it off the user-interface thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "os/paths.hpp"
#include "platform/app.hpp"
#include "privileged_helper/service.hpp"
#include "shared_types/system_status.hpp"
#include "system/install_location.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::system::permissions {

inline constexpr std::string_view kLogTarget = "ravlin::system::permissions";

using shared_types::Permission;
using shared_types::PermissionsState;
using shared_types::PermissionStatus;

// The file-system probes, as the process sees the file system. Tests replace
// them to answer "permission denied", which file modes cannot produce for a
// test that runs as root.
struct FileProbes {
  // Opens the directory for listing; the error, or none.
  std::function<std::error_code(const std::filesystem::path&)> list_directory;
  // Reads the entry's metadata (links followed); the error, or none.
  std::function<std::error_code(const std::filesystem::path&)> metadata;

  FileProbes();
};

// Where the probes look, and the task group that reaps the `open` of a
// request. Production takes the application's (ProbeHost::of); tests give a
// temporary home, their own TCC database path, a ServiceManagement stand-in
// with its own state, a helper socket and task group of their own, a fake
// executable path and a manual clock.
struct ProbeHost {
  // The user's home folder; none when it is not known.
  std::optional<std::filesystem::path> home;
  std::filesystem::path tcc_database{os::paths::kTccDatabase};
  privileged_helper::service::ServiceHost helper;
  install_location::LocationHost install;
  FileProbes files;
  const utils::Clock* clock = &utils::real_clock();

  // The application's: the home folder of its user folders, its helper host
  // (and task group) and its clock.
  static ProbeHost of(const platform::AppHandle& app);
};

// "Granted", "Denied", "Pending", "Unknown".
std::string_view log_form(PermissionStatus status);

// The six permissions in their fixed order with their standing texts and
// status pending.
std::vector<Permission> standing_permissions();

// Probes every permission and says whether all required ones are granted.
// Never fails.
PermissionsState check_all_permissions(const ProbeHost& host);

// Performs the request of one permission and answers its record. Fails only
// for an unknown id ("Unknown permission: <id>", ids are exact) and for the
// folder permissions without a home folder ("No home directory").
Result<Permission> request_permission(std::string_view id, const ProbeHost& host);

// Lists the directory: granted when that works or the directory does not
// exist, denied when access is refused, unknown otherwise.
PermissionStatus check_folder_access(const std::filesystem::path& dir, const FileProbes& files = {});

// Whether `id -Gn` lists the group "admin" or "wheel".
PermissionStatus check_admin_privileges();

// The first of five protected places that can be read decides granted;
// otherwise denied when one refused access, pending when none exists.
PermissionStatus check_full_disk_access(const ProbeHost& host);

// The "app-management" record: macOS offers no way to verify it, so pending.
Permission app_management_permission();

// The "privileged-helper" record with this status and instructions.
Permission privileged_helper_permission(PermissionStatus status, std::string instructions);

// Waits for the helper to answer its status probe: ten attempts 300 ms
// apart. The last reason when it never answers with ok.
Result<void> await_helper_ready(const ProbeHost& host);

}  // namespace ravlin::system::permissions

#pragma once
// How the system stands, as three in-memory observables tell the front end:
// the build-and-activate run (`RebuildStatus`, "rebuild_status_changed"),
// the installation of Nix (`NixInstallState`, "nix_install_state_changed")
// and the macOS permissions the application holds (`PermissionsState`,
// "permissions_changed", null before the first check). Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct RebuildStatus {
  bool is_running = false;
  std::optional<bool> success;  // outcome of the last finished run
  std::optional<std::int32_t> exit_code;
  // One of the apply pipeline's error classes ("build_error", "etc_clobber",
  // "app_management", "user_cancelled", "authorization_denied", "generic_error").
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<bool> system_untouched;
  bool operator==(const RebuildStatus&) const = default;
};

// The texts of `NixInstallState::install_phase`.
inline constexpr std::string_view kInstallPhaseDownloading = "downloading";
inline constexpr std::string_view kInstallPhaseWaitingForInstaller = "waiting-for-installer";
inline constexpr std::string_view kInstallPhasePrefetching = "prefetching";

struct NixInstallState {
  std::optional<bool> installed;  // no value until first checked
  std::optional<bool> darwin_rebuild_available;
  bool installing = false;
  std::optional<std::string> install_phase;  // one of the kInstallPhase texts; none when idle
  bool prefetching = false;
  std::optional<std::string> last_error;
  bool operator==(const NixInstallState&) const = default;
};

enum class PermissionStatus { Granted, Denied, Pending, Unknown };

struct Permission {
  std::string id;
  std::string name;
  std::string description;
  bool required = false;
  bool can_request_programmatically = false;
  PermissionStatus status = PermissionStatus::Unknown;
  std::optional<std::string> instructions;  // left out of the object when absent
  bool operator==(const Permission&) const = default;
};

struct PermissionsState {
  std::vector<Permission> permissions;
  bool all_required_granted = false;
  std::optional<std::int64_t> checked_at;  // Unix seconds
  bool operator==(const PermissionsState&) const = default;
};

const wire::RecordInfo<RebuildStatus>& wire_info(wire::Tag<RebuildStatus>);
const wire::RecordInfo<NixInstallState>& wire_info(wire::Tag<NixInstallState>);
const wire::EnumInfo<PermissionStatus>& wire_info(wire::Tag<PermissionStatus>);
const wire::RecordInfo<Permission>& wire_info(wire::Tag<Permission>);
const wire::RecordInfo<PermissionsState>& wire_info(wire::Tag<PermissionsState>);

}  // namespace ravlin::shared_types

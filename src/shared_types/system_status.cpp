/*
 * Describes the status records for the front end: the rebuild run, the Nix installation and the
 * macOS permissions. Each table is built on the first call and shared by reference afterwards.
 * PermissionsState holds Permission entries, and each of these holds a PermissionStatus, so a key
 * or text changed in an inner table changes the outer record as well. The tables compute nothing:
 * the relations between fields that the descriptions promise must be kept by whoever fills the
 * records.
 */
#include "shared_types/system_status.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<RebuildStatus>& wire_info(wire::Tag<RebuildStatus>) {
  using R = RebuildStatus;
  // `success` tells three cases apart: no value while running or before the first run, true after
  // a good run, false after a failed one. A failed build thus reads isRunning false, success
  // false, errorType "build_error".
  static const auto info = wire::record<R>(
      "RebuildStatus", "Lifecycle status of the darwin-rebuild apply/activate streams.",
      {
          field<&R::is_running>("isRunning", "True while a rebuild stream is in flight."),
          field<&R::success>("success", "Outcome of the last finished run; none while running or never run."),
          field<&R::exit_code>("exitCode", "Exit code of the last finished run."),
          field<&R::error_type>("errorType", "Error class of the last failed run."),
          field<&R::error_message>("errorMessage", "Error message of the last failed run."),
          field<&R::system_untouched>("systemUntouched", "Whether the failure left the system untouched."),
      });
  return info;
}

const wire::RecordInfo<NixInstallState>& wire_info(wire::Tag<NixInstallState>) {
  using N = NixInstallState;
  // `installed` without a value means not checked yet, which differs from false. The phase
  // "prefetching" belongs to an install run, while the `prefetching` flag stands for a prefetch on
  // its own. The phase texts in the description repeat the kInstallPhase constants by hand, so
  // change both together.
  static const auto info = wire::record<N>(
      "NixInstallState", "Status of the nix / darwin-rebuild installation flow.",
      {
          field<&N::installed>("installed", "Whether nix is installed; none until first checked."),
          field<&N::darwin_rebuild_available>("darwinRebuildAvailable",
                                              "Whether darwin-rebuild is available; none until first checked."),
          field<&N::installing>("installing", "True while an install run is in flight."),
          field<&N::install_phase>(
              "installPhase",
              "Current installer phase (\"downloading\", \"waiting-for-installer\", \"prefetching\"); none when idle."),
          field<&N::prefetching>("prefetching", "True while the standalone darwin-rebuild prefetch is in flight."),
          field<&N::last_error>("lastError", "Error from the last finished run, if it failed."),
      });
  return info;
}

const wire::EnumInfo<PermissionStatus>& wire_info(wire::Tag<PermissionStatus>) {
  using S = PermissionStatus;
  // Each text is tied to its enumerator by its row, not by position, so reordering the enum leaves
  // the texts alone; a new enumerator needs a row of its own.
  static const auto info = wire::enumeration<S>(
      "PermissionStatus", "Permission status.",
      {
          {S::Granted, "granted", "Permission has been granted."},
          {S::Denied, "denied", "Permission was checked and denied."},
          {S::Pending, "pending", "Permission has not been resolved yet."},
          {S::Unknown, "unknown", "Permission state could not be determined."},
      });
  return info;
}

const wire::RecordInfo<Permission>& wire_info(wire::Tag<Permission>) {
  using P = Permission;
  // Only `instructions` carries the two marks at the end: a reader must expect the key itself to
  // be missing, not merely a null.
  static const auto info = wire::record<P>(
      "Permission", "Individual permission state.",
      {
          field<&P::id>("id", "Stable permission identifier."),
          field<&P::name>("name", "Human-readable permission name."),
          field<&P::description>("description", "Why ravlin needs this permission."),
          field<&P::required>("required", "Whether onboarding requires this permission."),
          field<&P::can_request_programmatically>("canRequestProgrammatically",
                                                  "Whether the app can trigger the system prompt directly."),
          field<&P::status>("status", "Current permission status."),
          field<&P::instructions>("instructions",
                                  "Manual instructions for permissions that cannot be requested programmatically.")
              .skip_if_absent()
              .marked_optional(),
      });
  return info;
}

const wire::RecordInfo<PermissionsState>& wire_info(wire::Tag<PermissionsState>) {
  using P = PermissionsState;
  // `allRequiredGranted` is stored beside the list, not worked out from it here, so the two must
  // be set together. Entries that are not required do not count: a required one granted and
  // another denied still gives true.
  static const auto info = wire::record<P>(
      "PermissionsState", "All permissions state.",
      {
          field<&P::permissions>("permissions", "Individual permission states."),
          field<&P::all_required_granted>("allRequiredGranted", "True when every required permission is granted."),
          field<&P::checked_at>("checkedAt", "Unix timestamp when permissions were last checked."),
      });
  return info;
}

}  // namespace ravlin::shared_types

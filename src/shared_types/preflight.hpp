#pragma once
// Findings of the two activation preflights of the apply pipeline: the
// managed-file overwrite check (files nix-darwin or Home Manager would refuse
// to overwrite, and files activation will move aside) and the App Management
// check of Home Manager `copyApps` bundles. Answered by the procedures
// `darwin.checkEtcClobber` and `darwin.checkAppManagement`, and placed whole
// under "etc_clobber" or "app_management" in the "darwin:apply:end" object
// when a preflight stops an apply. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

enum class EtcClobberConflictKind { UnrecognizedContent, NonRegularTarget, Unreadable };

enum class ManagedFileRoot { Etc, XdgConfig };

struct EtcClobberConflict {
  std::string path;
  std::string target;
  std::string expected_static_path;
  std::optional<std::string> current_link_target;
  std::vector<std::string> known_sha256_hashes;
  EtcClobberConflictKind kind = EtcClobberConflictKind::UnrecognizedContent;
  bool operator==(const EtcClobberConflict&) const = default;
};

struct ManagedFileWarning {
  std::string path;
  std::string target;
  ManagedFileRoot managed_root = ManagedFileRoot::Etc;
  std::optional<std::string> user;
  std::optional<std::string> current_link_target;
  std::optional<std::string> expected_link_target;
  std::optional<std::string> backup_extension;
  bool operator==(const ManagedFileWarning&) const = default;
};

// `ok` is false exactly when there are conflicts; warnings never clear it.
struct EtcClobberCheckResult {
  bool ok = true;
  std::uint64_t checked = 0;
  std::vector<EtcClobberConflict> conflicts;
  std::vector<ManagedFileWarning> warnings;
  bool operator==(const EtcClobberCheckResult&) const = default;
};

struct AppManagementPermissionTarget {
  std::string user;
  std::string directory;
  std::vector<std::string> app_bundles;
  bool operator==(const AppManagementPermissionTarget&) const = default;
};

struct AppManagementProbeFailure {
  std::string user;
  std::string app_bundle;
  std::string error;
  bool operator==(const AppManagementProbeFailure&) const = default;
};

// `ok` is false exactly when there are failures.
struct AppManagementCheckResult {
  bool ok = true;
  std::uint64_t checked = 0;
  std::vector<AppManagementPermissionTarget> targets;
  std::vector<AppManagementProbeFailure> failures;
  bool operator==(const AppManagementCheckResult&) const = default;
};

const wire::EnumInfo<EtcClobberConflictKind>& wire_info(wire::Tag<EtcClobberConflictKind>);
const wire::EnumInfo<ManagedFileRoot>& wire_info(wire::Tag<ManagedFileRoot>);
const wire::RecordInfo<EtcClobberConflict>& wire_info(wire::Tag<EtcClobberConflict>);
const wire::RecordInfo<ManagedFileWarning>& wire_info(wire::Tag<ManagedFileWarning>);
const wire::RecordInfo<EtcClobberCheckResult>& wire_info(wire::Tag<EtcClobberCheckResult>);
const wire::RecordInfo<AppManagementPermissionTarget>& wire_info(wire::Tag<AppManagementPermissionTarget>);
const wire::RecordInfo<AppManagementProbeFailure>& wire_info(wire::Tag<AppManagementProbeFailure>);
const wire::RecordInfo<AppManagementCheckResult>& wire_info(wire::Tag<AppManagementCheckResult>);

}  // namespace ravlin::shared_types

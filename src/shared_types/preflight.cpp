/*
 * Gives the findings of the two activation preflights their written form: two enumerations as
 * fixed texts and six structs as records with camelCase keys. The result records hold lists of the
 * smaller ones, whose descriptions are found through their own wire_info overloads. Nothing here
 * computes a finding; values go out as the checks filled them in. Each description is a
 * function-local static, built once on first use and returned by reference, so callers may keep
 * the reference.
 */
#include "shared_types/preflight.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::EnumInfo<EtcClobberConflictKind>& wire_info(wire::Tag<EtcClobberConflictKind>) {
  using K = EtcClobberConflictKind;
  // The snake_case texts are what the receiver compares against, so changing one changes the
  // interface even though the C++ enumerator stays the same. An enumerator added to the header
  // needs its own row here.
  static const auto info = wire::enumeration<K>(
      "EtcClobberConflictKind", "Kind of `/etc` clobber conflict detected before nix-darwin activation.",
      {
          {K::UnrecognizedContent, "unrecognized_content",
           "Existing file content does not match any nix-darwin known safe hash."},
          {K::NonRegularTarget, "non_regular_target",
           "Existing path is not a regular file, so nix-darwin cannot hash/adopt it."},
          {K::Unreadable, "unreadable", "Existing path could not be inspected or hashed by ravlin."},
      });
  return info;
}

const wire::EnumInfo<ManagedFileRoot>& wire_info(wire::Tag<ManagedFileRoot>) {
  // The root tells the receiver which option family a relative `target` belongs to, since the same
  // target text can occur under both roots.
  static const auto info = wire::enumeration<ManagedFileRoot>(
      "ManagedFileRoot", "Managed file root inspected by the clobber preflight.",
      {
          {ManagedFileRoot::Etc, "etc", "nix-darwin `environment.etc`, rooted at `/etc`."},
          {ManagedFileRoot::XdgConfig, "xdg_config", "Home Manager `xdg.configFile`, rooted at `$XDG_CONFIG_HOME`."},
      });
  return info;
}

const wire::RecordInfo<EtcClobberConflict>& wire_info(wire::Tag<EtcClobberConflict>) {
  using C = EtcClobberConflict;
  // These records are written only, so no field carries or_default(). `kind` starts as
  // UnrecognizedContent in the struct: a check that finds a directory at the path must set
  // NonRegularTarget itself, or the conflict goes out as "unrecognized_content".
  static const auto info = wire::record<C>(
      "EtcClobberConflict", "A single `/etc` path that nix-darwin would refuse to overwrite.",
      {
          field<&C::path>("path", "Absolute path under `/etc` that would be clobbered."),
          field<&C::target>("target", "nix-darwin `environment.etc.<name>.target` value."),
          field<&C::expected_static_path>("expectedStaticPath",
                                          "Symlink target nix-darwin expects for an already-managed file."),
          field<&C::current_link_target>("currentLinkTarget",
                                         "Existing symlink target, if the path is currently a symlink."),
          field<&C::known_sha256_hashes>("knownSha256Hashes", "Safe hashes advertised by nix-darwin for this entry."),
          field<&C::kind>("kind", "Reason this path is considered unsafe to overwrite."),
      });
  return info;
}

const wire::RecordInfo<ManagedFileWarning>& wire_info(wire::Tag<ManagedFileWarning>) {
  using W = ManagedFileWarning;
  // A warning can come from either root, and `managed_root` starts as Etc, so a collision under
  // `$XDG_CONFIG_HOME` must set XdgConfig explicitly or it is reported as "etc". The four optional
  // members are not marked skip_if_absent(), the mark that leaves an absent member out of the
  // written object.
  static const auto info = wire::record<W>(
      "ManagedFileWarning", "A managed file that will be moved aside before activation continues.",
      {
          field<&W::path>("path", "Absolute path that will be moved aside or replaced by activation."),
          field<&W::target>("target", "Managed-file target relative to its root."),
          field<&W::managed_root>("managedRoot", "Root and option family that owns this target."),
          field<&W::user>("user", "Home Manager user that owns the file, when known."),
          field<&W::current_link_target>("currentLinkTarget",
                                         "Existing symlink target, if the path is currently a symlink."),
          field<&W::expected_link_target>("expectedLinkTarget",
                                          "Expected symlink target, when the configuration exposes a concrete source."),
          field<&W::backup_extension>("backupExtension",
                                      "Backup suffix activation will append before linking the generated file."),
      });
  return info;
}

const wire::RecordInfo<EtcClobberCheckResult>& wire_info(wire::Tag<EtcClobberCheckResult>) {
  using R = EtcClobberCheckResult;
  // `ok` is written as stored, not derived from `conflicts`, so the code that fills the struct
  // must keep the two in step. With 5 entries checked, no conflicts and 2 warnings it stays true;
  // a single conflict makes it false, whatever the warnings say.
  static const auto info = wire::record<R>(
      "EtcClobberCheckResult", "Result of proactively checking managed-file overwrite safety.",
      {
          field<&R::ok>("ok", "True when no hard conflicts were detected."),
          field<&R::checked>("checked", "Number of enabled managed-file entries inspected."),
          field<&R::conflicts>("conflicts", "Conflicts that would make nix-darwin abort activation."),
          field<&R::warnings>("warnings", "Non-blocking managed-file collisions that activation will back up."),
      });
  return info;
}

const wire::RecordInfo<AppManagementPermissionTarget>& wire_info(wire::Tag<AppManagementPermissionTarget>) {
  using T = AppManagementPermissionTarget;
  // The user is repeated here and in each failure, because `targets` and `failures` are separate
  // lists and a failure holds no reference to its target.
  static const auto info = wire::record<T>(
      "AppManagementPermissionTarget", "Home Manager copyApps target that requires App Management-sensitive probing.",
      {
          field<&T::user>("user", "Home Manager user that owns the target directory."),
          field<&T::directory>("directory", "Absolute copyApps target directory."),
          field<&T::app_bundles>("appBundles", "Existing app bundles inspected under the target directory."),
      });
  return info;
}

const wire::RecordInfo<AppManagementProbeFailure>& wire_info(wire::Tag<AppManagementProbeFailure>) {
  using F = AppManagementProbeFailure;
  // The error is kept as text, for showing to the user; the record has no numeric code that a
  // receiver could branch on.
  static const auto info = wire::record<F>(
      "AppManagementProbeFailure", "An existing app bundle that could not be updated during the preflight probe.",
      {
          field<&F::user>("user", "Home Manager user that owns the app bundle target."),
          field<&F::app_bundle>("appBundle", "Existing app bundle that macOS blocked ravlin from updating."),
          field<&F::error>("error", "OS error returned by the harmless `.DS_Store` update probe."),
      });
  return info;
}

const wire::RecordInfo<AppManagementCheckResult>& wire_info(wire::Tag<AppManagementCheckResult>) {
  using R = AppManagementCheckResult;
  // `checked` counts bundles, not directories: two targets with 3 and 2 inspected bundles give 5.
  // As with the overwrite check, `ok` is a stored value that must agree with its list: one entry
  // in `failures` means false. With no existing bundles, the starting values already describe a
  // pass: true, 0 and two empty lists.
  static const auto info = wire::record<R>(
      "AppManagementCheckResult", "Result of proactively checking App Management-sensitive copyApps targets.",
      {
          field<&R::ok>("ok", "True when every existing managed app bundle accepted the update probe."),
          field<&R::checked>("checked", "Number of existing app bundles inspected."),
          field<&R::targets>("targets", "Target directories with existing app bundles that were inspected."),
          field<&R::failures>("failures", "Existing app bundles that could not be updated."),
      });
  return info;
}

}  // namespace ravlin::shared_types

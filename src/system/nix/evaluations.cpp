/*
 * Asks Nix which files and applications a host's configuration will place, and turns the JSON
 * answers into lists of enabled entries. Each query hands one of the Nix expressions below to
 * evaluate_applied, which runs `nix eval` and decodes the output into an "EvalEntry" type by means
 * of that type's wire_info. The query then filters on the enable flags and copies the remaining
 * fields into the matching type without those flags. The attribute names in an expression, the
 * field names in wire_info and the struct members therefore have to change together.
 */
#include "system/nix/evaluations.hpp"

#include "wire/codec.hpp"

namespace ravlin::system::nix {

using wire::field;

// The description is a function-local static: it is built at the first call, with thread-safe
// initialisation, and the returned reference stays valid afterwards. The other wire_info functions
// work the same way. The quoted field names are the JSON keys, so they must match the attributes
// that kEnvironmentEtcExpression prints.
const wire::RecordInfo<NixEnvironmentEtcEvalEntry>& wire_info(wire::Tag<NixEnvironmentEtcEvalEntry>) {
  static const auto info = wire::record<NixEnvironmentEtcEvalEntry>(
      "NixEnvironmentEtcEvalEntry", "One `environment.etc` attribute as the evaluation prints it.",
      {
          field<&NixEnvironmentEtcEvalEntry::target>("target"),
          field<&NixEnvironmentEtcEvalEntry::enable>("enable"),
          field<&NixEnvironmentEtcEvalEntry::known_sha256_hashes>("knownSha256Hashes"),
      });
  return info;
}

// There is no "enable" field because get_nix_environment_etc_entries has already dropped the
// disabled entries.
const wire::RecordInfo<NixEnvironmentEtcEntry>& wire_info(wire::Tag<NixEnvironmentEtcEntry>) {
  static const auto info = wire::record<NixEnvironmentEtcEntry>(
      "NixEnvironmentEtcEntry", "An enabled `environment.etc` entry.",
      {
          field<&NixEnvironmentEtcEntry::target>("target"),
          field<&NixEnvironmentEtcEntry::known_sha256_hashes>("knownSha256Hashes"),
      });
  return info;
}

// These keys mirror the set built in kXdgConfigFileExpression. `source` and `backupFileExtension`
// can be null there, which is why their members are std::optional.
const wire::RecordInfo<NixHomeManagerXdgConfigFileEvalEntry>& wire_info(
    wire::Tag<NixHomeManagerXdgConfigFileEvalEntry>) {
  using E = NixHomeManagerXdgConfigFileEvalEntry;
  static const auto info = wire::record<E>("NixHomeManagerXdgConfigFileEvalEntry",
                                           "One `xdg.configFile` entry of one home-manager user.",
                                           {
                                               field<&E::user>("user"),
                                               field<&E::target>("target"),
                                               field<&E::xdg_config_home>("xdgConfigHome"),
                                               field<&E::source>("source"),
                                               field<&E::enable>("enable"),
                                               field<&E::force>("force"),
                                               field<&E::backup_file_extension>("backupFileExtension"),
                                           });
  return info;
}

const wire::RecordInfo<NixHomeManagerXdgConfigFileEntry>& wire_info(wire::Tag<NixHomeManagerXdgConfigFileEntry>) {
  using E = NixHomeManagerXdgConfigFileEntry;
  static const auto info = wire::record<E>("NixHomeManagerXdgConfigFileEntry", "An enabled `xdg.configFile` entry.",
                                           {
                                               field<&E::user>("user"),
                                               field<&E::target>("target"),
                                               field<&E::xdg_config_home>("xdgConfigHome"),
                                               field<&E::source>("source"),
                                               field<&E::force>("force"),
                                               field<&E::backup_file_extension>("backupFileExtension"),
                                           });
  return info;
}

// The keys mirror the set built in kCopyAppsExpression, which fills in a default for each setting
// that a user's configuration leaves out.
const wire::RecordInfo<NixHomeManagerCopyAppsEvalEntry>& wire_info(wire::Tag<NixHomeManagerCopyAppsEvalEntry>) {
  using E = NixHomeManagerCopyAppsEvalEntry;
  static const auto info = wire::record<E>("NixHomeManagerCopyAppsEvalEntry",
                                           "One home-manager user's `targets.darwin.copyApps` settings.",
                                           {
                                               field<&E::user>("user"),
                                               field<&E::home_directory>("homeDirectory"),
                                               field<&E::directory>("directory"),
                                               field<&E::enable>("enable"),
                                               field<&E::enable_checks>("enableChecks"),
                                           });
  return info;
}

const wire::RecordInfo<NixHomeManagerCopyAppsEntry>& wire_info(wire::Tag<NixHomeManagerCopyAppsEntry>) {
  using E = NixHomeManagerCopyAppsEntry;
  static const auto info = wire::record<E>("NixHomeManagerCopyAppsEntry",
                                           "A user whose copied applications are checked on activation.",
                                           {
                                               field<&E::user>("user"),
                                               field<&E::home_directory>("homeDirectory"),
                                               field<&E::directory>("directory"),
                                           });
  return info;
}

// The expressions are the application's own Nix code; their text is passed
// to Nix byte for byte.
const std::string_view kEnvironmentEtcExpression = R"nix(builtins.mapAttrs (_name: value: {
              target = value.target;
              enable = value.enable;
              knownSha256Hashes = value.knownSha256Hashes;
            }))nix";

// Takes the whole `config` because it needs both the users and the shared backupFileExtension,
// which is repeated in each entry. The inner attrValues makes one list per user and concatLists
// joins them: two users with two files and one file give a flat list of three entries. The `or`
// defaults make a configuration without home-manager yield an empty list instead of an error. Nix
// is lazy, so the rest of `config` is not evaluated merely because it is passed in.
const std::string_view kXdgConfigFileExpression = R"nix(config:
              let
                users = config.home-manager.users or {};
                backupFileExtension = config.home-manager.backupFileExtension or null;
              in builtins.concatLists (builtins.attrValues (builtins.mapAttrs (user: userConfig:
                builtins.attrValues (builtins.mapAttrs (_name: value: {
                  inherit user;
                  target = value.target;
                  xdgConfigHome = userConfig.xdg.configHome;
                  source = if value ? source && value.source != null then toString value.source else null;
                  enable = value.enable;
                  force = value.force or false;
                  inherit backupFileExtension;
                }) (userConfig.xdg.configFile or {}))
              ) users)))nix";

// Gives one entry per user, even for a user without any copyApps settings: `cfg` is then empty and
// the entry gets enable = false and enableChecks = true. The query later drops it because of
// `enable`. homeDirectory has no default, so a user without one makes the evaluation fail.
const std::string_view kCopyAppsExpression = R"nix(config:
              let
                users = config.home-manager.users or {};
              in builtins.attrValues (builtins.mapAttrs (user: userConfig:
                let cfg = userConfig.targets.darwin.copyApps or {};
                in {
                  inherit user;
                  homeDirectory = userConfig.home.homeDirectory;
                  directory = cfg.directory or "Applications/Home Manager Apps";
                  enable = cfg.enable or false;
                  enableChecks = cfg.enableChecks or true;
                }
              ) users))nix";

// The printed JSON is an object keyed by attribute name, so it is read into a map. The key only
// sets the order of the result and is then discarded; the path comes from `target`, which may
// differ from the name. The doubled parentheses keep the comma between the map's template
// arguments from splitting the macro argument.
Result<std::vector<NixEnvironmentEtcEntry>> get_nix_environment_etc_entries(std::string_view host,
                                                                            std::string_view dir) {
  // std::map orders the attribute names byte by byte.
  const auto entries = TRY((evaluate_applied<std::map<std::string, NixEnvironmentEtcEvalEntry>>(
      host, dir, ".config.environment.etc", kEnvironmentEtcExpression, "environment.etc")));
  std::vector<NixEnvironmentEtcEntry> kept;
  for (const auto& [name, entry] : entries)
    if (entry.enable) kept.push_back({entry.target, entry.known_sha256_hashes});
  return kept;
}

Result<std::vector<NixHomeManagerXdgConfigFileEntry>> get_nix_home_manager_xdg_config_file_entries(
    std::string_view host, std::string_view dir) {
  const auto entries = TRY((evaluate_applied<std::vector<NixHomeManagerXdgConfigFileEvalEntry>>(
      host, dir, ".config", kXdgConfigFileExpression, "home-manager xdg.configFile")));
  // The entries are filled in by position. Several neighbouring members are plain strings, so
  // reordering the struct would still compile but would put values in the wrong members.
  std::vector<NixHomeManagerXdgConfigFileEntry> kept;
  for (const auto& e : entries)
    if (e.enable) kept.push_back({e.user, e.target, e.xdg_config_home, e.source, e.force, e.backup_file_extension});
  return kept;
}

Result<std::vector<NixHomeManagerCopyAppsEntry>> get_nix_home_manager_copy_apps_entries(std::string_view host,
                                                                                        std::string_view dir) {
  const auto entries = TRY((evaluate_applied<std::vector<NixHomeManagerCopyAppsEvalEntry>>(
      host, dir, ".config", kCopyAppsExpression, "home-manager targets.darwin.copyApps")));
  std::vector<NixHomeManagerCopyAppsEntry> kept;
  // Both flags are needed: a user with enable = true and enableChecks = false is left out, because
  // activation does not check that user's applications.
  for (const auto& e : entries)
    if (e.enable && e.enable_checks) kept.push_back({e.user, e.home_directory, e.directory});
  return kept;
}

}  // namespace ravlin::system::nix

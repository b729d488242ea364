#pragma once
// What nix-darwin and home-manager are going to place on the machine, read
// from the configuration before an apply so that the activation preflights
// can find paths that activation would refuse to overwrite or cannot write.
//
// Each evaluation runs `nix eval --json <host attribute> --apply <expr>`
// through nix_command, the host placed into the attribute path as a JSON
// string literal, and keeps only the enabled entries.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::system::nix {

// One `environment.etc` attribute as the evaluation prints it (the attribute
// name is the key of the printed object).
struct NixEnvironmentEtcEvalEntry {
  std::string target;  // path below /etc
  bool enable = false;
  std::vector<std::string> known_sha256_hashes;  // earlier contents nix-darwin may replace
  bool operator==(const NixEnvironmentEtcEvalEntry&) const = default;
};

// An enabled `environment.etc` entry.
struct NixEnvironmentEtcEntry {
  std::string target;
  std::vector<std::string> known_sha256_hashes;
  bool operator==(const NixEnvironmentEtcEntry&) const = default;
};

// One `xdg.configFile` entry of one home-manager user.
struct NixHomeManagerXdgConfigFileEvalEntry {
  std::string user;
  std::string target;  // relative to the user's XDG configuration folder
  std::string xdg_config_home;
  std::optional<std::string> source;  // a store path, or nothing for inline text
  bool enable = false;
  bool force = false;
  std::optional<std::string> backup_file_extension;
  bool operator==(const NixHomeManagerXdgConfigFileEvalEntry&) const = default;
};

// An enabled `xdg.configFile` entry.
struct NixHomeManagerXdgConfigFileEntry {
  std::string user;
  std::string target;
  std::string xdg_config_home;
  std::optional<std::string> source;
  bool force = false;
  std::optional<std::string> backup_file_extension;
  bool operator==(const NixHomeManagerXdgConfigFileEntry&) const = default;
};

// One home-manager user's `targets.darwin.copyApps` settings.
struct NixHomeManagerCopyAppsEvalEntry {
  std::string user;
  std::string home_directory;
  std::string directory;  // relative to the home directory
  bool enable = false;
  bool enable_checks = true;
  bool operator==(const NixHomeManagerCopyAppsEvalEntry&) const = default;
};

// A user whose copied applications are checked on activation.
struct NixHomeManagerCopyAppsEntry {
  std::string user;
  std::string home_directory;
  std::string directory;
  bool operator==(const NixHomeManagerCopyAppsEntry&) const = default;
};

const wire::RecordInfo<NixEnvironmentEtcEvalEntry>& wire_info(wire::Tag<NixEnvironmentEtcEvalEntry>);
const wire::RecordInfo<NixEnvironmentEtcEntry>& wire_info(wire::Tag<NixEnvironmentEtcEntry>);
const wire::RecordInfo<NixHomeManagerXdgConfigFileEvalEntry>& wire_info(
    wire::Tag<NixHomeManagerXdgConfigFileEvalEntry>);
const wire::RecordInfo<NixHomeManagerXdgConfigFileEntry>& wire_info(wire::Tag<NixHomeManagerXdgConfigFileEntry>);
const wire::RecordInfo<NixHomeManagerCopyAppsEvalEntry>& wire_info(wire::Tag<NixHomeManagerCopyAppsEvalEntry>);
const wire::RecordInfo<NixHomeManagerCopyAppsEntry>& wire_info(wire::Tag<NixHomeManagerCopyAppsEntry>);

// The enabled `environment.etc` entries of the host, ordered by attribute
// name (byte order).
Result<std::vector<NixEnvironmentEtcEntry>> get_nix_environment_etc_entries(std::string_view host,
                                                                            std::string_view dir);

// The enabled `xdg.configFile` entries of every home-manager user of the
// host, in Nix's order (users, then files, by name). No home-manager: none.
Result<std::vector<NixHomeManagerXdgConfigFileEntry>> get_nix_home_manager_xdg_config_file_entries(
    std::string_view host, std::string_view dir);

// The home-manager users whose `targets.darwin.copyApps` has both `enable`
// and `enableChecks` on, in Nix's order. Run by the App Management preflight.
Result<std::vector<NixHomeManagerCopyAppsEntry>> get_nix_home_manager_copy_apps_entries(std::string_view host,
                                                                                       std::string_view dir);

// The expressions applied to the evaluated attribute, as passed to --apply.
extern const std::string_view kEnvironmentEtcExpression;
extern const std::string_view kXdgConfigFileExpression;
extern const std::string_view kCopyAppsExpression;

}  // namespace ravlin::system::nix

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

#include <fmt/format.h>

#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "system/nix/queries.hpp"
#include "utils/error.hpp"
#include "wire/codec.hpp"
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

// Runs `nix eval --json <host attribute + attribute_rest> --apply <expression>`
// in the configuration directory and reads its output as `Shape`. `subject`
// names what is evaluated in every message: "Failed to run nix eval for
// <subject>" (the start error as cause), "Failed to evaluate <subject> for
// host <host>: <stderr>", "nix eval for <subject> returned invalid UTF-8",
// "Failed to parse nix eval JSON for <subject>" (the JSON error as cause).
template <typename Shape>
Result<Shape> evaluate_applied(std::string_view host, std::string_view dir, std::string_view attribute_rest,
                               std::string_view expression, std::string_view subject) {
  const std::string attribute = TRY(host_attribute(host, attribute_rest));
  auto command = nix_command(dir);
  command.args = {"eval", "--json", attribute, "--apply", std::string(expression)};
  auto out = process::run(command);
  if (!out) return fail(std::move(out.error()).add_context(fmt::format("Failed to run nix eval for {}", subject)));
  if (!out->status.success())
    return fail("Failed to evaluate {} for host {}: {}", subject, host, lossy(out->stderr_text));
  auto text = utf8_output(out->stdout_text);
  if (!text)
    return fail(std::move(text.error()).add_context(fmt::format("nix eval for {} returned invalid UTF-8", subject)));
  auto parsed = wire::from_text<Shape>(*text);
  if (!parsed)
    return fail(std::move(parsed.error()).add_context(fmt::format("Failed to parse nix eval JSON for {}", subject)));
  return std::move(*parsed);
}

// The expressions applied to the evaluated attribute, as passed to --apply.
extern const std::string_view kEnvironmentEtcExpression;
extern const std::string_view kXdgConfigFileExpression;
extern const std::string_view kCopyAppsExpression;

}  // namespace ravlin::system::nix

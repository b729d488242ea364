#pragma once
// The launchd services scanner: finds the background services that Homebrew
// runs on the Mac and that the host's nix-darwin configuration does not
// declare yet, so that the user can adopt them. It also turns chosen items
// into Nix-ready attribute sets by option path, and creates the module file
// "modules/darwin/services.nix" that receives them.
//
// The scan blocks (child processes, file reads); callers run it on a
// blocking worker.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_types/launchd.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::system::launchd_scanner {

inline constexpr std::string_view kLogTarget = "ravlin::system::launchd_scanner";

// One row of the `brew services list` table.
struct BrewService {
  std::string name;
  std::string status;               // only "started" services go further
  std::optional<std::string> user;  // absent for "-" and two-column rows
  std::string file;                 // the service's property list; empty for two-column rows
  bool operator==(const BrewService&) const = default;
};

// The keys read from a service's property list (XML or binary). Keys are
// matched exactly; others are ignored. A listed key of another type, a
// repeated listed key or a missing "Label" fails the read.
struct BrewServicePlist {
  std::string label;
  std::vector<std::string> program_arguments;
  bool keep_alive = false;
  bool run_at_load = false;
  std::vector<std::string> limit_load_to_session_type;
  std::map<std::string, std::string> environment_variables;
  std::optional<std::string> standard_error_path;
  std::optional<std::string> standard_out_path;
  std::optional<std::string> working_directory;
  bool operator==(const BrewServicePlist&) const = default;
};

// A started service with its property list and the scope derived from it.
struct BrewManagedLaunchdItem {
  BrewService service;
  BrewServicePlist plist;
  shared_types::LaunchdItemType scope = shared_types::LaunchdItemType::LaunchdUserAgent;
};

// The table's rows: lines split at runs of white space; four fields give a
// full row, two a row without user and file; any other line is skipped with
// a warning. The header row is kept (it is not "started").
std::vector<BrewService> parse_brew_services_table(std::string_view output);

// Runs `brew services list` (PATH = the Nix search path) and parses its
// table. Fails with "Failed to execute `brew services list`: <error>" when
// brew cannot start, "Error running brew services list" when it fails.
Result<std::vector<BrewService>> list_brew_services();

Result<BrewServicePlist> parse_brew_service_plist(std::string_view bytes);
Result<BrewServicePlist> read_brew_service_plist(const std::filesystem::path& file);

// LaunchAgent when the list holds "Aqua", else LaunchDaemon when it holds
// "Background", else LaunchdUserAgent.
shared_types::LaunchdItemType scope_for_session_types(const std::vector<std::string>& session_types);

// "launchd.agents", "launchd.daemons" or "launchd.user.agents".
std::string_view option_path(shared_types::LaunchdItemType scope);

// The started Homebrew services whose launchd label none of the host's three
// launchd option sets declares, in the order brew lists them. Fails when
// brew fails, a started service's file column cannot be resolved, or any
// evaluation fails; services whose property list cannot be read are skipped.
Result<std::vector<shared_types::LaunchdItem>> scan_launchd_items_for_hostname(std::string_view host,
                                                                               std::string_view config_dir);

// Option path → item name → {"serviceConfig": {...}}, keys sorted at every
// level; the last item of a name in a scope wins.
std::map<std::string, std::map<std::string, wire::Value>> launchd_items_by_scope(
    const std::vector<shared_types::LaunchdItem>& items);

// Creates "modules/darwin" and, when it does not exist, the module stub
// "modules/darwin/services.nix" ("{ ... }:\n\n{\n}\n") in the configuration
// directory. An existing file is left as it is.
Result<void> ensure_services_module_exists(std::string_view config_dir);

// For adopting items the front end sends back: a fresh scan decides. Each
// chosen item must match a scanned service by label, and the scanned record
// is what gets adopted; an item that the scan does not find fails with
// "launchd service '<label>' is not among the scanned Homebrew services".
Result<std::vector<shared_types::LaunchdItem>> adoptable_items(const std::vector<shared_types::LaunchdItem>& chosen,
                                                               std::string_view host, std::string_view config_dir);

}  // namespace ravlin::system::launchd_scanner

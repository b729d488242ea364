/*
 * Finds started Homebrew services that the Nix configuration does not declare and prepares them
 * for adoption. The scan runs brew, parses its table, reads each started service's property list,
 * derives a launchd scope from it, and drops labels found in any of three Nix evaluations.
 * adoptable_items repeats that scan to check a selection, launchd_items_by_scope shapes items for
 * the Nix side, and ensure_services_module_exists creates the module file. No state is kept
 * between calls, so each scan reflects the system at that moment.
 */
#include "system/launchd_scanner.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "os/files.hpp"
#include "process/process.hpp"
#include "system/nix/command.hpp"
#include "system/nix/launchd.hpp"
#include "system/plist.hpp"
#include "utils/files.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::system::launchd_scanner {

using shared_types::LaunchdItem;
using shared_types::LaunchdItemType;

namespace {

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and is well defined for
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The fields are views into line, so they are valid only as long as the text behind it.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing white space leaves i equal to start; the test keeps that from adding an empty
    // field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// The rows copy their fields, so they may outlive output. The line "redis none" becomes name
// "redis", status "none", no user and an empty file.
std::vector<BrewService> parse_brew_services_table(std::string_view output) {
  std::vector<BrewService> services;
  for (const std::string_view line : utils::lines(output, utils::CarriageReturn::BeforeLineFeed)) {
    const auto fields = fields_of(line);
    if (fields.size() == 4) {
      services.push_back(BrewService{std::string(fields[0]), std::string(fields[1]),
                                     fields[2] == "-" ? std::nullopt : std::optional<std::string>(fields[2]),
                                     std::string(fields[3])});
    } else if (fields.size() == 2) {
      services.push_back(BrewService{std::string(fields[0]), std::string(fields[1]), std::nullopt, ""});
    } else {
      logging::warn(kLogTarget, "Unexpected format for brew services list line: {}", line);
    }
  }
  return services;
}

Result<std::vector<BrewService>> list_brew_services() {
  process::Command brew("brew", {"services", "list"});
  // The child gets the whole current environment with only PATH replaced, so other variables such
  // as HOME still reach brew.
  process::Environment env = process::current_environment();
  env["PATH"] = nix::nix_search_path();
  brew.env = std::move(env);
  auto out = process::run(brew);
  if (!out) return fail(restated(out.error(), "Failed to execute `brew services list`: {}", out.error()));
  if (!out->status.success()) {
    // What brew wrote to its error stream goes to the log only; the caller gets a fixed text.
    logging::warn(kLogTarget, "Error running brew services list: {}", utils::to_valid_utf8(out->stderr_text));
    return fail("Error running brew services list");
  }
  return parse_brew_services_table(utils::to_valid_utf8(out->stdout_text));
}

namespace {

Error invalid_type(const plist::Node& node, std::string_view expected) {
  return Error::format("invalid type: {}, expected {}", node.describe(), expected);
}

// The readers below check the node's kind and convert nothing: the string "true" is not accepted
// as a boolean.
Result<std::string> read_string(const plist::Node& node) {
  if (node.kind() != plist::Kind::String) return fail(invalid_type(node, "a string"));
  return node.string();
}

Result<bool> read_bool(const plist::Node& node) {
  if (node.kind() != plist::Kind::Boolean) return fail(invalid_type(node, "a boolean"));
  return node.boolean();
}

Result<std::vector<std::string>> read_strings(const plist::Node& node) {
  if (node.kind() != plist::Kind::Array) return fail(invalid_type(node, "a sequence"));
  std::vector<std::string> items;
  // One element of another kind fails the whole list, because TRY returns its error from this
  // function.
  for (const auto& item : node.array_items()) items.push_back(TRY(read_string(item)));
  return items;
}

Result<std::map<std::string, std::string>> read_string_map(const plist::Node& node) {
  if (node.kind() != plist::Kind::Dictionary) return fail(invalid_type(node, "a map"));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : node.dictionary_items()) map[key] = TRY(read_string(value));
  return map;
}

// Must hold the same keys as the branches in parse_brew_service_plist. A key that is read there
// but absent here could be repeated without an error.
constexpr std::string_view kKnownKeys[] = {"Label",
                                           "ProgramArguments",
                                           "KeepAlive",
                                           "RunAtLoad",
                                           "LimitLoadToSessionType",
                                           "EnvironmentVariables",
                                           "StandardErrorPath",
                                           "StandardOutPath",
                                           "WorkingDirectory"};

}  // namespace

Result<BrewServicePlist> parse_brew_service_plist(std::string_view bytes) {
  const auto document = TRY(plist::Document::parse(bytes));
  const plist::Node root = document.root();
  if (root.kind() != plist::Kind::Dictionary) return fail(invalid_type(root, "struct BrewServicePlist"));
  // Checked before any value is read, so a repeated known key is reported ahead of a wrong type.
  // Other keys may repeat.
  for (const auto& key : document.repeated_top_level_keys())
    if (std::ranges::find(kKnownKeys, key) != std::end(kKnownKeys)) return fail("duplicate field `{}`", key);

  BrewServicePlist plist;
  // A separate flag, because an empty Label string still counts as present.
  bool has_label = false;
  for (const auto& [key, value] : root.dictionary_items()) {
    if (key == "Label") {
      plist.label = TRY(read_string(value));
      has_label = true;
    } else if (key == "ProgramArguments") {
      plist.program_arguments = TRY(read_strings(value));
    } else if (key == "KeepAlive") {
      // Only a boolean is accepted. A dictionary of conditions, which launchd also permits here,
      // fails the read, and the scan then leaves the service out.
      plist.keep_alive = TRY(read_bool(value));
    } else if (key == "RunAtLoad") {
      plist.run_at_load = TRY(read_bool(value));
    } else if (key == "LimitLoadToSessionType") {
      plist.limit_load_to_session_type = TRY(read_strings(value));
    } else if (key == "EnvironmentVariables") {
      plist.environment_variables = TRY(read_string_map(value));
    } else if (key == "StandardErrorPath") {
      plist.standard_error_path = TRY(read_string(value));
    } else if (key == "StandardOutPath") {
      plist.standard_out_path = TRY(read_string(value));
    } else if (key == "WorkingDirectory") {
      plist.working_directory = TRY(read_string(value));
    }
  }
  if (!has_label) return fail("missing field `Label`");
  return plist;
}

Result<BrewServicePlist> read_brew_service_plist(const std::filesystem::path& file) {
  const std::string bytes = TRY(utils::read_file(file));
  return parse_brew_service_plist(bytes);
}

// The order of the tests matters: a list with both "Background" and "Aqua" gives LaunchAgent. An
// empty list, as when the key is absent, gives LaunchdUserAgent.
LaunchdItemType scope_for_session_types(const std::vector<std::string>& session_types) {
  if (std::ranges::find(session_types, "Aqua") != session_types.end()) return LaunchdItemType::LaunchAgent;
  if (std::ranges::find(session_types, "Background") != session_types.end()) return LaunchdItemType::LaunchDaemon;
  return LaunchdItemType::LaunchdUserAgent;
}

std::string_view option_path(LaunchdItemType scope) {
  switch (scope) {
    case LaunchdItemType::LaunchAgent:
      return "launchd.agents";
    case LaunchdItemType::LaunchDaemon:
      return "launchd.daemons";
    case LaunchdItemType::LaunchdUserAgent:
      return "launchd.user.agents";
  }
  // Reached only when scope holds none of the values listed above.
  return "launchd.user.agents";
}

// Works in three passes: read the started services, collect the declared labels, then keep the
// difference. A service whose property list cannot be read is dropped, while an error from brew, a
// path or an evaluation ends the scan.
Result<std::vector<LaunchdItem>> scan_launchd_items_for_hostname(std::string_view host, std::string_view config_dir) {
  const auto services = TRY(list_brew_services());

  std::vector<BrewManagedLaunchdItem> managed;
  for (const auto& service : services) {
    // Tested before the path is resolved, so the header row, whose status field reads "Status",
    // never gets that far.
    if (service.status != "started") continue;
    const auto file = utils::normalize_path_input(service.file);
    if (!file) return fail(file.error());
    auto plist = read_brew_service_plist(*file);
    if (!plist) {
      logging::debug(kLogTarget, "Failed to read plist for {} from {}: {}", service.name, file->string(),
                     plist.error());
      continue;
    }
    const auto scope = scope_for_session_types(plist->limit_load_to_session_type);
    managed.push_back(BrewManagedLaunchdItem{service, std::move(*plist), scope});
  }

  // Labels from the three scopes share one set: a service is left out even when Nix declares its
  // label under another scope than the one derived here.
  std::set<std::string> declared;
  for (const auto scope :
       {LaunchdItemType::LaunchdUserAgent, LaunchdItemType::LaunchAgent, LaunchdItemType::LaunchDaemon}) {
    // A failed evaluation must end the scan; with a partial set, services that are already
    // declared would be offered again.
    for (auto& item : TRY(nix::eval_nix_launchd_items(config_dir, host, option_path(scope), scope)))
      declared.insert(std::move(item.label));
  }

  std::vector<LaunchdItem> items;
  for (auto& m : managed) {
    // The label must be compared before the lines below move it out of m.
    if (declared.contains(m.plist.label)) continue;
    items.push_back(LaunchdItem{
        .label = std::move(m.plist.label),
        .scope = m.scope,
        .name = m.service.name,
        .program_arguments = std::move(m.plist.program_arguments),
        .run_at_load = m.plist.run_at_load,
        .keep_alive = m.plist.keep_alive,
        .environment_variables = std::move(m.plist.environment_variables),
        .standard_out_path = std::move(m.plist.standard_out_path),
        .standard_error_path = std::move(m.plist.standard_error_path),
        .working_directory = std::move(m.plist.working_directory),
    });
  }
  return items;
}

// An agent item named "redis" ends up at ["launchd.agents"]["redis"]["serviceConfig"]. Strings are
// made valid UTF-8 on the way in.
std::map<std::string, std::map<std::string, wire::Value>> launchd_items_by_scope(
    const std::vector<LaunchdItem>& items) {
  std::map<std::string, std::map<std::string, wire::Value>> by_scope;
  for (const auto& item : items) {
    wire::Value config = wire::Value::object();
    config["Label"] = utils::to_valid_utf8(item.label);
    wire::Value arguments = wire::Value::array();
    for (const auto& a : item.program_arguments) arguments.push_back(utils::to_valid_utf8(a));
    config["ProgramArguments"] = std::move(arguments);
    // Both flags are written even when false, whereas an empty environment and absent paths leave
    // their keys out.
    config["RunAtLoad"] = item.run_at_load;
    config["KeepAlive"] = item.keep_alive;
    if (!item.environment_variables.empty()) {
      wire::Value env = wire::Value::object();
      for (const auto& [k, v] : item.environment_variables) env[utils::to_valid_utf8(k)] = utils::to_valid_utf8(v);
      config["EnvironmentVariables"] = std::move(env);
    }
    if (item.standard_out_path) config["StandardOutPath"] = utils::to_valid_utf8(*item.standard_out_path);
    if (item.standard_error_path) config["StandardErrorPath"] = utils::to_valid_utf8(*item.standard_error_path);
    if (item.working_directory) config["WorkingDirectory"] = utils::to_valid_utf8(*item.working_directory);
    wire::Value entry = wire::Value::object();
    entry["serviceConfig"] = std::move(config);
    // Names are unique only within a scope, so the same name under two scopes keeps both entries.
    by_scope[std::string(option_path(item.scope))][item.name] = std::move(entry);
  }
  return by_scope;
}

namespace {

constexpr std::string_view kServicesStub = "{ ... }:\n\n{\n}\n";

}  // namespace

Result<void> ensure_services_module_exists(std::string_view config_dir) {
  const std::filesystem::path dir = std::filesystem::path(std::string(config_dir)) / "modules" / "darwin";
  std::error_code ec;
  // Folders that already exist are no error here, so repeated calls are fine.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error(os_error_text(ec.value())).add_context("Failed to create modules dir"));
  const std::filesystem::path file = dir / "services.nix";
  // exists follows links: a link to an existing file returns here, while a dangling one goes on to
  // the open below and fails there. If the test itself fails, it yields false and the open
  // decides.
  if (std::filesystem::exists(file, ec)) return {};
  // Never through a symbolic link: a link left in the repository (a dangling
  // one looks like a missing file) must not make the stub land elsewhere.
  const auto failed = [](os::Errno err) {
    return fail(Error(os_error_text(err)).add_context("Failed to create services.nix"));
  };
  // O_CREAT with O_EXCL creates the file or fails in one step, so a file that appears after the
  // test above is never overwritten; the call reports an error instead. The umask still narrows
  // mode 0666.
  auto fd = os::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return failed(fd.error());
  if (auto written = os::write_all(fd->get(), kServicesStub); !written) return failed(written.error());
  // Closed explicitly because a write error may surface only at close, and a destructor could not
  // report it.
  if (auto closed = fd->close(); !closed) return failed(closed.error());
  return {};
}

// Only the labels of chosen are used; its other fields are ignored in favour of the scanned
// record. It is all or nothing: one unmatched label fails the call, including that of a service
// declared in Nix since the earlier scan.
Result<std::vector<LaunchdItem>> adoptable_items(const std::vector<LaunchdItem>& chosen, std::string_view host,
                                                 std::string_view config_dir) {
  const auto scanned = TRY(scan_launchd_items_for_hostname(host, config_dir));
  std::vector<LaunchdItem> adoptable;
  for (const auto& item : chosen) {
    const auto found = std::ranges::find(scanned, item.label, &LaunchdItem::label);
    if (found == scanned.end())
      return fail("launchd service '{}' is not among the scanned Homebrew services", utils::to_valid_utf8(item.label));
    // Copied, not moved, so a label chosen twice finds the intact record again and yields two
    // entries. The result keeps the order of chosen.
    adoptable.push_back(*found);
  }
  return adoptable;
}

}  // namespace ravlin::system::launchd_scanner

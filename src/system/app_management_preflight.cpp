/*
 * Evaluates the host's copyApps entries, lists the app bundles in each user's folder and runs
 * touch inside each bundle found to learn whether writing is permitted. app_bundles picks the
 * candidates, probe turns one touch run into an optional error text, and check_app_management
 * collects both. No state outlives a call, and one refused bundle does not stop the probing of the
 * next.
 */
#include "system/app_management_preflight.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "process/process.hpp"
#include "system/nix/evaluations.hpp"
#include "utils/text.hpp"

namespace ravlin::system::app_management_preflight {

namespace fs = std::filesystem;
using shared_types::AppManagementCheckResult;
using shared_types::AppManagementPermissionTarget;
using shared_types::AppManagementProbeFailure;

namespace {

std::string text_of(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

// The app bundles of a target folder in listing order, or nothing when the
// folder is skipped (a symbolic link, or not listable).
std::optional<std::vector<fs::path>> app_bundles(const fs::path& dir) {
  std::error_code ec;
  // symlink_status looks at the folder itself; the directory_iterator below would follow a link
  // and list the folder behind it.
  const fs::file_status own = fs::symlink_status(dir, ec);
  if (!ec && fs::is_symlink(own)) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> bundles;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off midway keeps the bundles found so far.
    if (ec) break;
    const fs::path& entry = it->path();
    if (entry.extension() != ".app") continue;
    std::error_code kind;
    if (fs::is_directory(fs::status(entry, kind)) && !kind) bundles.push_back(entry);
  }
  return bundles;
}

// Nothing when the bundle may be written, else why not.
std::optional<std::string> probe(const fs::path& touch, const fs::path& bundle) {
  // touch creates the file when it is missing and otherwise only updates its times, so existing
  // Finder data stays intact.
  const fs::path probe_path = bundle / ".DS_Store";
  auto out = process::run(process::Command(touch.string(), {probe_path.string()}));
  if (!out) return fmt::format("failed to run {} for {}", touch.string(), text_of(probe_path));
  if (!out->status.success())
    return fmt::format("{} failed for {}: {}", touch.string(), text_of(probe_path),
                       utils::trim_unicode(utils::to_valid_utf8(out->stderr_text)));
  return std::nullopt;
}

}  // namespace

Result<AppManagementCheckResult> check_app_management(std::string_view config_dir, std::string_view host,
                                                      const PreflightPaths& paths) {
  const auto users = TRY(nix::get_nix_home_manager_copy_apps_entries(host, config_dir));
  AppManagementCheckResult result;
  for (const auto& user : users) {
    // A relative directory is taken under the user's home: "Applications/Apps" with home
    // "/Users/u" becomes "/Users/u/Applications/Apps".
    const fs::path directory = fs::path(user.directory).is_absolute() ? fs::path(user.directory)
                                                                      : fs::path(user.home_directory) / user.directory;
    const auto bundles = app_bundles(directory);
    // A folder without bundles adds neither a target nor to the count, so a host with nothing to
    // probe ends with checked 0 and ok true.
    if (!bundles || bundles->empty()) continue;
    result.checked += bundles->size();
    AppManagementPermissionTarget target{user.user, text_of(directory), {}};
    for (const auto& bundle : *bundles) target.app_bundles.push_back(text_of(bundle));
    result.targets.push_back(std::move(target));
    for (const auto& bundle : *bundles)
      if (auto error = probe(paths.touch, bundle))
        result.failures.push_back(AppManagementProbeFailure{user.user, text_of(bundle), std::move(*error)});
  }
  result.ok = result.failures.empty();
  return result;
}

}  // namespace ravlin::system::app_management_preflight

/*
 * Scans for macOS defaults and launchd services and adopts chosen ones into the configuration. The
 * scans and applies look up host and directory first and end there if the lookup fails. Scans
 * receive both values, while applies receive the app, the host, the chosen entries and a stop
 * token. The prompt suggestion needs no app and stands apart from this path.
 */
#include "commands/scanner.hpp"

#include "commands/helpers.hpp"
#include "managed_edits/launchd_adopt.hpp"
#include "managed_edits/system_defaults.hpp"
#include "system/launchd_scanner.hpp"
#include "system/scanner.hpp"

namespace ravlin::commands::scanner {

Result<shared_types::SystemDefaultsScan> scan_system_defaults(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "scan_system_defaults";
  // The lookup is given the command's name itself, so its error is returned as it is, without
  // going through captured.
  const auto [host, dir] = TRY(helpers::get_hostname_and_config_dir(app, kCommand));
  return helpers::captured(kCommand, system::scanner::scan_system_defaults(host, dir));
}

Result<std::optional<shared_types::RecommendedPrompt>> get_recommended_prompt() {
  auto prompt = system::scanner::recommend_prompt();
  // Unlike the other commands here, this error goes out unchanged, without the command's name.
  if (!prompt) return std::unexpected(prompt.error());
  // Only the outer result is unwrapped; the optional inside may be empty, which is a success with
  // nothing to suggest.
  return std::move(*prompt);
}

Result<std::vector<shared_types::LaunchdItem>> scan_launchd_items(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "scan_launchd_items";
  const auto [host, dir] = TRY(helpers::get_hostname_and_config_dir(app, kCommand));
  return helpers::captured(kCommand, system::launchd_scanner::scan_launchd_items_for_hostname(host, dir));
}

Result<shared_types::ConfigEditApplyResult> apply_system_defaults(
    const platform::AppHandle& app, const std::vector<shared_types::SystemDefault>& defaults, std::stop_token stop) {
  constexpr std::string_view kCommand = "apply_system_defaults";
  const auto [host, dir] = TRY(helpers::get_hostname_and_config_dir(app, kCommand));
  return helpers::captured(kCommand,
                           managed_edits::system_defaults::apply_system_defaults(app, host, defaults, std::move(stop)));
}

Result<shared_types::ConfigEditApplyResult> apply_launchd_items(const platform::AppHandle& app,
                                                                const std::vector<shared_types::LaunchdItem>& items,
                                                                std::stop_token stop) {
  constexpr std::string_view kCommand = "apply_launchd_items";
  const auto [host, dir] = TRY(helpers::get_hostname_and_config_dir(app, kCommand));
  return helpers::captured(kCommand,
                           managed_edits::launchd_adopt::apply_launchd_items(app, host, items, std::move(stop)));
}

}  // namespace ravlin::commands::scanner

/*
 * Resolves what each Homebrew command needs and hands the work to the adoption layer, which scans
 * or edits. The two diff commands first look up the configured host and directory, so a failed
 * lookup ends the call before any scan or edit; adding items skips that lookup. Failures of the
 * adoption layer come back under the command's own name.
 */
#include "commands/homebrew.hpp"

#include "commands/helpers.hpp"
#include "managed_edits/homebrew_adopt.hpp"

namespace ravlin::commands::homebrew {

namespace adopt = managed_edits::homebrew_adopt;

Result<shared_types::HomebrewState> homebrew_get_state_diff(const platform::AppHandle& app) {
  constexpr std::string_view kCommand = "homebrew_get_state_diff";
  const auto [host, dir] = TRY(helpers::get_hostname_and_config_dir(app, kCommand));
  return helpers::captured(kCommand, adopt::get_homebrew_state_diff(dir, host));
}

Result<shared_types::ConfigEditApplyResult> homebrew_apply_diff(const platform::AppHandle& app,
                                                                const shared_types::HomebrewState& diff,
                                                                std::stop_token stop) {
  constexpr std::string_view kCommand = "homebrew_apply_diff";
  const auto [host, dir] = TRY(helpers::get_hostname_and_config_dir(app, kCommand));
  // Of the looked-up pair only the host goes on from here, together with the app and the caller's
  // stop token, which is moved because this is its last use.
  return helpers::captured(kCommand, adopt::apply_homebrew_diff(app, host, diff, std::move(stop)));
}

Result<shared_types::ConfigEditApplyResult> homebrew_add_items(const platform::AppHandle& app,
                                                               const std::vector<shared_types::HomebrewItem>& items,
                                                               std::stop_token stop) {
  return helpers::captured("homebrew_add_items", adopt::add_homebrew_items(app, items, std::move(stop)));
}

}  // namespace ravlin::commands::homebrew

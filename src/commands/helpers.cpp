/*
 * Reports command failures and carries the steps around the configuration directory that command
 * bodies share. capture_err logs an error and marks it, and that mark is what keeps invoke_entry
 * from logging the same failure again. The other functions read or update the application's stored
 * state through the handle they are given.
 */
#include "commands/helpers.hpp"

#include <vector>

#include "git/query.hpp"
#include "logging/event.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "state/onboarding.hpp"
#include "state/ui_prefs.hpp"
#include "state/watcher.hpp"
#include "utils/text.hpp"

namespace ravlin::commands::helpers {

Error capture_err(std::string_view command, Error error) {
  logging::event(logging::Level::Error, kLogTarget, "command error",
                 {{"command", command}, {"error", fmt::format("{}", error)}});
  return std::move(error).mark_chain_logged();
}

Error capture_err(std::string_view command, std::string_view error) {
  return capture_err(command, Error(std::string(error)));
}

Error capture_err(std::string_view command, ChannelClosed) { return capture_err(command, "channel closed"); }

Result<std::pair<std::string, std::string>> get_hostname_and_config_dir(const platform::AppHandle& app,
                                                                        std::string_view command) {
  const std::optional<std::string> host = state::ui_prefs::host_attr(app);
  auto dir = state::config_dir::ensure_config_dir_exists(app);
  if (!dir) return std::unexpected(capture_err(command, dir.error()));
  if (!host || host->empty()) {
    logging::warn(kLogTarget, "No hostname configured.");
    // Marked as logged because the warning above already reported it; without the mark the frame
    // would add a second line.
    return fail(Error("No hostname configured").mark_chain_logged());
  }
  return std::pair{*host, std::move(*dir)};
}

Result<void> handle_new_config_dir(const platform::AppHandle& app, const std::string& dir) {
  // Stays empty when the status cannot be read, and the new session is then stored with no
  // changes.
  std::vector<shared_types::Change> changes;
  if (auto status = git::query::status(dir)) {
    // The status is handed over before its changes are moved out; the other order would publish it
    // without them.
    state::git_state::update_git_status(app, *status);
    changes = std::move(status->changes);
  }
  state::watcher::start_watching(app, dir, state::watcher::kFocusedIntervalMs);
  // Storing the session cannot fail here: the store drops its own failures.
  state::evolve_state::set_session(app, shared_types::EvolveSession{}, changes);
  return {};
}

void mark_config_dir_provisional(const platform::AppHandle& app, const std::filesystem::path& dir) {
  auto written = state::onboarding::write(
      app, state::onboarding::changes::provisional_config_dir(utils::to_valid_utf8(dir.string())));
  if (!written) logging::warn(kLogTarget, "Failed to record provisional config dir: {}", written.error());
}

}  // namespace ravlin::commands::helpers

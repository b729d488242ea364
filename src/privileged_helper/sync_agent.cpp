/*
 * Finds the sync agent's property list under the host's home folder and asks launchctl about the
 * agent. The two answers are independent: an agent can still be loaded after its file is gone.
 */
#include "privileged_helper/sync_agent.hpp"

#include <fmt/format.h>
#include <system_error>

#include "os/processes.hpp"
#include "process/process.hpp"
#include "utils/text.hpp"

namespace ravlin::privileged_helper::sync_agent {

SyncAgentHost SyncAgentHost::of(const platform::AppHandle& app) {
  // A registered host wins over the application's folders.
  if (auto given = app.try_state<SyncAgentHost>()) return *given;
  auto folders = app.folders();
  return SyncAgentHost{folders ? folders->home : std::filesystem::path("/tmp")};
}

std::filesystem::path plist_path(const SyncAgentHost& host) {
  return host.home / "Library" / "LaunchAgents" / (std::string(shared_types::kSyncAgentLabel) + ".plist");
}

SyncAgentStatus status(const SyncAgentHost& host) {
  SyncAgentStatus result;
  const auto path = plist_path(host);
  std::error_code ec;
  result.installed = std::filesystem::is_regular_file(path, ec);
  // For user 501 the target is gui/501/ followed by the label.
  process::Command print(host.launchctl.string(),
                         {"print", fmt::format("gui/{}/{}", os::user_id(), shared_types::kSyncAgentLabel)});
  auto ran = process::run(print);
  // A launchctl that cannot be started also counts as not loaded.
  result.loaded = ran && ran->status.success();
  result.plist_path = utils::to_valid_utf8(path.string());
  return result;
}

}  // namespace ravlin::privileged_helper::sync_agent

#pragma once
// Where the background sync agent's LaunchAgent property list lives and
// whether launchd has it loaded.

#include <filesystem>

#include "os/paths.hpp"
#include "platform/app.hpp"
#include "shared_types/sync_agent.hpp"

namespace ravlin::privileged_helper::sync_agent {

using shared_types::SyncAgentStatus;

// Where the calls look: the user's home folder and the `launchctl` program.
// Tests give a temporary home and a fake `launchctl`.
struct SyncAgentHost {
  std::filesystem::path home;
  std::filesystem::path launchctl{os::paths::kLaunchctl};

  // The one the application manages when there is one (tests register
  // theirs), else the application user's home ("/tmp" when it has none) and
  // /bin/launchctl.
  static SyncAgentHost of(const platform::AppHandle& app);
};

// home/Library/LaunchAgents/com.halvenbrix.ravlin.sync-agent.plist
std::filesystem::path plist_path(const SyncAgentHost& host);

// Never fails: `installed` when the property list is a regular file,
// `loaded` when `launchctl print gui/<uid>/<label>` succeeds.
SyncAgentStatus status(const SyncAgentHost& host);

}  // namespace ravlin::privileged_helper::sync_agent

#pragma once
// The background sync agent's LaunchAgent: the settings it is installed with
// (input of `darwin.syncAgentInstall`) and its installation state (answer of
// the install, uninstall and status procedures).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/record.hpp"

namespace ravlin::shared_types {

// The agent's launchd label; its property list is named after it.
inline constexpr std::string_view kSyncAgentLabel = "com.halvenbrix.ravlin.sync-agent";

// Each setting reaches the agent as an environment variable of its launch
// entry. A repeated key is refused; unknown keys are ignored.
struct SyncAgentLaunchConfig {
  std::optional<std::string> config_dir;                // RAVLIN_SYNC_CONFIG_DIR
  std::optional<std::string> host_attr;                 // RAVLIN_SYNC_HOST_ATTR
  bool sync_pull = false;                               // RAVLIN_SYNC_PULL = "1"
  bool unattended_apply = false;                        // RAVLIN_UNATTENDED_APPLY = "1"
  std::optional<std::uint32_t> start_interval_seconds;  // launchd StartInterval; 900 when absent
  bool operator==(const SyncAgentLaunchConfig&) const = default;
};

struct SyncAgentStatus {
  std::string label{kSyncAgentLabel};
  bool installed = false;  // the property list is a regular file
  bool loaded = false;     // launchd knows the service
  std::string plist_path;
  std::optional<std::string> detail;
  bool operator==(const SyncAgentStatus&) const = default;
};

const wire::RecordInfo<SyncAgentLaunchConfig>& wire_info(wire::Tag<SyncAgentLaunchConfig>);
const wire::RecordInfo<SyncAgentStatus>& wire_info(wire::Tag<SyncAgentStatus>);

}  // namespace ravlin::shared_types

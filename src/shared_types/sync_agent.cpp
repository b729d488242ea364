/*
 * Gives the sync agent's launch settings and its status their JSON keys, one table for the input
 * and one for the answer, each built on first use and shared afterwards.
 */
#include "shared_types/sync_agent.hpp"

namespace ravlin::shared_types {

using wire::field;

// The three std::optional settings carry marked_optional and the two switches do not. A missing
// interval stays nullopt; the 900-second default is not filled in here.
const wire::RecordInfo<SyncAgentLaunchConfig>& wire_info(wire::Tag<SyncAgentLaunchConfig>) {
  using C = SyncAgentLaunchConfig;
  static const auto info = wire::record<C>(
      "SyncAgentLaunchConfig", "Launch settings of the background sync agent.",
      {
          field<&C::config_dir>("configDir").marked_optional(),
          field<&C::host_attr>("hostAttr").marked_optional(),
          field<&C::sync_pull>("syncPull"),
          field<&C::unattended_apply>("unattendedApply"),
          field<&C::start_interval_seconds>("startIntervalSeconds").marked_optional(),
      });
  return info;
}

// The label is pre-filled from kSyncAgentLabel by the struct, and installed and loaded are
// separate facts, so a property list may exist without the service being loaded.
const wire::RecordInfo<SyncAgentStatus>& wire_info(wire::Tag<SyncAgentStatus>) {
  using S = SyncAgentStatus;
  static const auto info = wire::record<S>("SyncAgentStatus", "Installation state of the background sync agent.",
                                           {
                                               field<&S::label>("label"),
                                               field<&S::installed>("installed"),
                                               field<&S::loaded>("loaded"),
                                               field<&S::plist_path>("plistPath"),
                                               field<&S::detail>("detail"),
                                           });
  return info;
}

}  // namespace ravlin::shared_types

// The "darwin" group's root helper and sync agent procedures: the helper's
// registration with the service management, and the sync agent's LaunchAgent
// property list written and (re)loaded with launchctl. They have no twin
// commands; every failure goes to the error record as it is.

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orpc/darwin.hpp"
#include "orpc/helpers.hpp"
#include "os/processes.hpp"
#include "platform/executable.hpp"
#include "privileged_helper/protocol.hpp"
#include "privileged_helper/service.hpp"
#include "privileged_helper/sync_agent.hpp"
#include "process/process.hpp"
#include "shared_types/procedure_inputs.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::orpc::darwin {

namespace {

namespace fs = std::filesystem;
namespace service = privileged_helper::service;
namespace sync_agent = privileged_helper::sync_agent;
using shared_types::HelperServiceStatus;
using shared_types::SyncAgentStatus;

// Names the launchd domain of the user's graphical login: user id 501 gives "gui/501". Loading and
// unloading both take it from here, so they address the same domain.
std::string gui_domain() { return fmt::format("gui/{}", os::user_id()); }

// Unloading an agent that is not loaded fails; that is never an error here.
void bootout(const sync_agent::SyncAgentHost& host, const fs::path& plist) {
  (void)process::run(process::Command(host.launchctl.string(), {"bootout", gui_domain(), plist.string()}));
}

// Works in a fixed order: find the program, write the property list, unload the old agent, load
// the new one, read the status. Each step returns on failure, so a failed load leaves the new list
// on disk.
HandlerResult<SyncAgentStatus> install_sync_agent(const platform::AppHandle& app,
                                                  const std::optional<shared_types::SyncAgentLaunchConfig>& config) {
  constexpr std::string_view key = "darwin.syncAgentInstall";
  auto executable = platform::current_executable();
  // The agent's path is derived from the executable's directory, so without one there is nothing
  // to install.
  if (!executable || !executable->has_parent_path()) {
    return std::unexpected(RpcError::internal("sync agent path unavailable"));
  }
  // The agent is looked for beside the running executable: /a/b/app gives /a/b/ravlin-sync-agent.
  // The path is made valid UTF-8 because it becomes text in the property list.
  const std::string program = utils::to_valid_utf8((executable->parent_path() / "ravlin-sync-agent").string());
  if (utils::trim_unicode(program).empty())
    return std::unexpected(helpers::internal_err(key, "sync agent program path is required"));
  const auto host = sync_agent::SyncAgentHost::of(app);
  const fs::path plist = sync_agent::plist_path(host);
  if (!plist.has_parent_path()) return std::unexpected(helpers::internal_err(key, "LaunchAgents path has no parent"));
  // With an error code the call reports failure instead of throwing, and a directory that already
  // exists is no error.
  std::error_code ec;
  fs::create_directories(plist.parent_path(), ec);
  if (ec) return std::unexpected(helpers::internal_err(key, ec.message()));
  // The atomic write keeps a half-written list from being loaded. Mode 0644 leaves writing to the
  // owner, as launchd refuses lists that others may write.
  if (auto written = utils::write_file_atomic(
          plist, privileged_helper::protocol::sync_agent_plist(program, config, host.home), 0644);
      !written) {
    return std::unexpected(helpers::internal_err(key, written.error()));
  }
  // Must come before the load, since launchd won't bootstrap a service that is already loaded.
  // This is what lets a second install replace the first.
  bootout(host, plist);
  auto loaded = process::run(process::Command(host.launchctl.string(), {"bootstrap", gui_domain(), plist.string()}));
  // This branch means launchctl could not be run at all, so there is no exit status or output to
  // report, only the error with its context.
  if (!loaded) {
    return std::unexpected(
        helpers::internal_err(key, std::move(loaded).error().add_context("failed to bootstrap sync LaunchAgent")));
  }
  // Here launchctl ran but refused, and its error output is the only explanation, so it goes into
  // the message.
  if (!loaded->status.success()) {
    return std::unexpected(
        helpers::internal_err(key, fmt::format("failed to bootstrap sync LaunchAgent: {}", loaded->stderr_text)));
  }
  // The status is read afresh, so the answer tells what is in place now and not what the steps
  // above intended.
  return sync_agent::status(host);
}

// Unloads before deleting, because `bootout` names the agent by its property list's path.
HandlerResult<SyncAgentStatus> uninstall_sync_agent(const platform::AppHandle& app) {
  const auto host = sync_agent::SyncAgentHost::of(app);
  const fs::path plist = sync_agent::plist_path(host);
  bootout(host, plist);
  std::error_code ec;
  // An absent list is no failure: uninstalling twice skips the removal and answers with the
  // status.
  if (fs::exists(plist, ec)) {
    fs::remove(plist, ec);
    if (ec) return std::unexpected(helpers::internal_err("darwin.syncAgentUninstall", ec.message()));
  }
  return sync_agent::status(host);
}

// Register and unregister differ only in `change`, which gets the host and must return something
// testable with an `error()`. The same host then serves the status query, and a failed change
// returns before it.
template <typename F>
HandlerResult<HelperServiceStatus> change_helper(const platform::AppHandle& app, std::string_view key, F change) {
  const auto host = service::ServiceHost::of(app);
  if (auto changed = change(host); !changed) return std::unexpected(helpers::internal_err(key, changed.error()));
  return service::status(host);
}

}  // namespace

void add_helper_procedures(Router& router) {
  using shared_types::InstallSyncAgentInput;
  router.add("helperStatus", procedure([](const OrpcCtx& ctx) -> HandlerResult<HelperServiceStatus> {
               // Only queries, so there is no failure branch and no key.
               return service::status(service::ServiceHost::of(ctx.app));
             }));
  router.add("helperRegister", procedure([](const OrpcCtx& ctx) -> HandlerResult<HelperServiceStatus> {
               // The macOS function is passed uncalled; `change_helper` runs it once it has built
               // the host.
               return change_helper(ctx.app, "darwin.helperRegister", service::macos::register_service);
             }));
  router.add("helperUnregister", procedure([](const OrpcCtx& ctx) -> HandlerResult<HelperServiceStatus> {
               return change_helper(ctx.app, "darwin.helperUnregister", service::macos::unregister_service);
             }));
  router.add("syncAgentStatus", procedure([](const OrpcCtx& ctx) -> HandlerResult<SyncAgentStatus> {
               return sync_agent::status(sync_agent::SyncAgentHost::of(ctx.app));
             }));
  router.add("syncAgentInstall",
             procedure<InstallSyncAgentInput>(
                 [](const OrpcCtx& ctx, InstallSyncAgentInput in) -> HandlerResult<SyncAgentStatus> {
                   // The configuration is optional and goes into the property list as it came,
                   // present or not.
                   return install_sync_agent(ctx.app, in.config);
                 }));
  router.add("syncAgentUninstall", procedure([](const OrpcCtx& ctx) -> HandlerResult<SyncAgentStatus> {
               return uninstall_sync_agent(ctx.app);
             }));
}

}  // namespace ravlin::orpc::darwin

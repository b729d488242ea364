#pragma once
// The desktop application: the procedure router of every group, the shell
// commands, the setup that brings up every long-lived piece in a fixed
// order, the tray with its menu, the main window's focus handling and the
// run events, all driven by the shell's event loop on the main thread.
//
// There is no display here: windows, monitors and the tray are the platform
// layer's records, and the front end (or a test) reaches the application
// through the loopback bridge, which starts once setup succeeded and writes
// its endpoint file "bridge.json" in the application data folder.

#include <memory>
#include <span>
#include <string>

#include "logging/subscriber.hpp"
#include "orpc/router.hpp"
#include "platform/app.hpp"
#include "platform/bridge.hpp"
#include "platform/context.hpp"
#include "platform/event_loop.hpp"
#include "platform/single_instance.hpp"
#include "utils/error.hpp"

namespace ravlin::desktop {

inline constexpr std::string_view kEndpointFileName = "bridge.json";
// Where the main window was last moved (the shell's window-state file).
inline constexpr std::string_view kWindowStateFileName = "window-state.json";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOpenSettingsEvent = "tray:open-settings";
inline constexpr std::string_view kOpenFeedbackEvent = "tray:open-feedback";

// What the start-up code hands to setup.
struct SetupCaptures {
  std::string env_label;
  std::string version;
  std::shared_ptr<logging::GuardSlot> log_guard;
};

// The router of all procedure groups, nested in their fixed order.
orpc::Router build_router();

// The setup step: runs once on the loop's thread before the loop runs.
Result<void> setup(const platform::AppHandle& app, platform::EventLoop& loop, const SetupCaptures& captures);

// The tray's menu handler: "open", "settings", "send_feedback", "quit".
// "quit" asks to end at once (platform::ExitRequests::request_at_once).
void on_tray_menu(const platform::AppHandle& app, const SetupCaptures& captures, std::string_view id);

// The tray's quit: once the shell action that chose it is answered, removes
// the endpoint file and the single-instance socket, flushes the log file and
// ends the process with `code`, without shutting anything down.
[[noreturn]] void quit_now(const SetupCaptures& captures, int code, const platform::Bridge* bridge,
                           const platform::SingleInstance* instance);

// The run-event handler.
void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event, platform::RunEventControl& control);

// The bridge's command table: every shell command and "handle_rpc".
platform::CommandTable command_table(const platform::AppHandle& app, platform::EventLoop& loop,
                                     std::shared_ptr<const orpc::Router> router);

// The bridge's shell actions: what a user does on the desktop.
platform::CommandTable shell_actions(const platform::AppHandle& app, platform::EventLoop& loop);

// Assembles and runs the desktop application; returns its exit status.
int run(platform::AppContext context, std::span<const std::string> args, SetupCaptures captures);

}  // namespace ravlin::desktop

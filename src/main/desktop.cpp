/*
 * Starts the desktop application, serves its commands and ends it. run hands over to a running
 * copy if there is one, prepares state, tray and windows through setup, and only then starts the
 * bridge, whose command and shell tables are called from other threads. Work that belongs on the
 * main thread is passed to the event loop. The process ends either by leaving the loop and tearing
 * down in order, or through quit_now, which exits at once. Handlers written here lock a weak
 * handle first, so a late call finds the application gone instead of keeping it alive.
 */
#include "main/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "commands/frame.hpp"
#include "commands/index.hpp"
#include "db/db.hpp"
#include "embedded/tray_icon.hpp"
#include "env/env.hpp"
#include "env/variables.hpp"
#include "evolve/search_docs/startup.hpp"
#include "feedback/feedback.hpp"
#include "logging/event.hpp"
#include "logging/log.hpp"
#include "main/process_app.hpp"
#include "main/window_state.hpp"
#include "orpc/app_router.hpp"
#include "orpc/frame.hpp"
#include "panic_handler/panic_handler.hpp"
#include "peek/peek.hpp"
#include "platform/exit.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/updater/updater.hpp"
#include "platform/windows.hpp"
#include "state/config_dir.hpp"
#include "state/managed_state.hpp"
#include "state/ui_prefs.hpp"
#include "state/watcher.hpp"
#include "telemetry/init.hpp"
#include "utils/panic.hpp"
#include "wire/json.hpp"

namespace ravlin::desktop {

namespace {

constexpr std::string_view kTarget = "ravlin::desktop";
// How long the quit waits for the answer of the request that chose it.
constexpr std::chrono::seconds kQuitAnswerWait{2};

// The telemetry guard, managed for the life of the application and dropped
// (flushing what is batched) before the application's tasks are stopped.
struct TelemetrySlot {
  std::mutex mu;
  std::optional<telemetry::init::TelemetryGuard> guard;
};

// Empties the slot rather than removing it, so that the flush happens at this point and not
// whenever the last reference to the managed slot goes.
void drop_telemetry(const platform::AppHandle& app) {
  auto slot = app.try_state<TelemetrySlot>();
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  slot->guard.reset();
}

platform::WindowOptions main_window_options() {
  return platform::WindowOptions{
      .label = std::string(kMainWindow),
      .url = "index.html",
      .title = "ravlin",
      .width = 800,
      .height = 800,
      .position = std::nullopt,
      .visible = true,
      .focus = true,
      .attributes =
          {
              {"minWidth", 800},
              {"minHeight", 600},
              {"maxWidth", 2400},
              {"maxHeight", 1800},
              {"transparent", true},
              {"titleBarStyle", "overlay"},
              {"hiddenTitle", true},
              {"theme", "dark"},
              {"visibleOnAllWorkspaces", true},
              {"backgroundColor", {0, 0, 0, 235}},
          },
  };
}

// The window's visual-effect background exists only on macOS.
Result<void> apply_vibrancy(const platform::AppHandle&) {
  return fail("visual-effect backgrounds are not available on this platform");
}

// The ids given here are the strings on_tray_menu compares, so the two must change together. A
// menu item or icon that cannot be made fails the whole build, and with it setup.
Result<void> build_tray(const platform::AppHandle& app, const SetupCaptures& captures) {
  std::vector<platform::MenuEntry> menu;
  menu.push_back(TRY(platform::make_menu_item("open", "Open ravlin")));
  menu.push_back(platform::MenuEntry::separator());
  menu.push_back(TRY(platform::make_menu_item("send_feedback", "Send Feedback...")));
  menu.push_back(TRY(platform::make_menu_item("settings", "Settings...")));
  menu.push_back(platform::MenuEntry::separator());
  menu.push_back(TRY(platform::make_menu_item("quit", "Quit ravlin")));
  platform::Image icon = TRY(platform::decode_png(embedded::tray_icon()));
  platform::TrayOptions options{
      .icon = std::move(icon),
      .icon_as_template = true,
      .menu = std::move(menu),
      .menu_on_left_click = true,
      // The window positioner would learn where the icon is; nothing here
      // places windows by the tray.
      .on_icon_event =
          [](const platform::TrayIconEvent& event) {
            logging::trace(kTarget, "tray icon event {} at ({}, {})", event.kind, event.x, event.y);
          },
      .on_menu_event =
          [weak = app.weak(), captures](std::string_view id) {
            if (auto app = weak.lock()) on_tray_menu(*app, captures, id);
          },
  };
  TRY_VOID(platform::Tray::build(app, std::move(options)));
  return {};
}

void show_and_focus_main(const platform::AppHandle& app) {
  // A window that is gone has nothing to show or focus.
  (void)platform::show_window(app, kMainWindow, false);
  (void)platform::set_focus(app, kMainWindow, true);
}

// A shell action's arguments: the object it was given, or null for anything
// else (text that is no JSON included).
wire::Value action_args(std::string_view args) {
  auto value = wire::parse(args);
  if (!value || !value->is_object()) return nullptr;
  return std::move(*value);
}

// Gives nothing for a value that is not an object, for a missing key and for a value of another
// type, so callers answer all three alike. The object check comes first, which makes the null from
// action_args acceptable here.
std::optional<std::string> json_text_field(const wire::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

orpc::Router build_router() { return orpc::app_router(); }

// Runs before the loop starts. The steps in TRY_VOID and the main window are required: their
// failure returns at once and makes run panic. Optional parts, such as the feedback resend and the
// peek windows, only leave a log line when they fail, and the start goes on.
Result<void> setup(const platform::AppHandle& app, platform::EventLoop&, const SetupCaptures& captures) {
  logging::debug(kTarget, "desktop setup started");
  panic_handler::setup_panic_hook(app);

  TRY_VOID(state::register_managed_state(app));
  TRY_VOID(db::init(app));

  if (auto started = feedback::start_resend_task(app); !started) {
    logging::warn(kTarget, "feedback resend not started: {}", started.error());
  }

  if (auto started = evolve::search_docs::start_docs_index_initialization(app); !started) {
    logging::warn(kTarget, "option documentation not started: {}", started.error());
  }

  const bool diagnostics = state::ui_prefs::send_diagnostics(app);
  if (diagnostics) {
    logging::info(kTarget, "Diagnostics enabled by user preference (env: {}, version: {})", captures.env_label,
                  captures.version);
  } else {
    logging::info(kTarget, "Diagnostics disabled by user preference");
  }

  {
    auto slot = std::make_shared<TelemetrySlot>();
    slot->guard.emplace(telemetry::init::init_telemetry(app, diagnostics));
    // A guard managed already stays; this one goes at once.
    app.manage(slot);
  }

  TRY_VOID(build_tray(app, captures));

  platform::WindowOptions main_options = main_window_options();
  // Where the user last moved the main window, if anywhere.
  const auto window_state_file = env::app_data_file(app, kWindowStateFileName);
  // Must come before build_window, which takes the options over. Without a path for the state file
  // the window opens with the defaults and its moves are not tracked.
  if (window_state_file) window_state::restore(*window_state_file, main_options);
  if (auto built = platform::build_window(app, std::move(main_options)); !built) {
    const Error error = rephrased(built.error(), "Failed to create main window: {}", built.error().message());
    logging::error(kTarget, "{}", error);
    logging::event(logging::Level::Error, kTarget, "window build failed", {{"error", fmt::format("{}", error)}});
    return fail(std::move(error));
  }
  if (window_state_file) window_state::track(app, *window_state_file, std::string(kMainWindow));
  logging::debug(kTarget, "Main ravlin window created");
  if (auto vibrancy = apply_vibrancy(app); !vibrancy) {
    logging::warn(kTarget, "Failed to apply window vibrancy to main window: {}", vibrancy.error());
  }
  platform::on_window_event(app, std::string(kMainWindow), [weak = app.weak()](const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEvent::Kind::Focused) return;
    if (auto app = weak.lock()) state::watcher::restart_for_focus(*app, event.focused);
  });

  if (auto created = peek::create_preview_indicator_window(app); !created) {
    logging::error("peek", "[peek] ❌ Failed to create preview indicator window: {}", created.error());
  }
  if (state::ui_prefs::experimental_spinning_mascot(app)) {
    if (auto created = peek::create_evolve_mascot_window(app); !created) {
      logging::error("peek", "[peek] failed to create evolve mascot window: {}", created.error());
    }
  }

  if (auto dir = state::config_dir::get_config_dir(app)) {
    // The main window was asked to open with the focus, so watching starts at the focused
    // interval; later focus changes go through restart_for_focus. Without a configuration
    // directory watching does not start here, and setup still succeeds.
    state::watcher::start_watching(app, *dir, state::watcher::kFocusedIntervalMs);
  }
  return {};
}

// Opening the window and the two panels do nothing when the main window is gone, while quit works
// without it. An id that matches none of the four is ignored.
void on_tray_menu(const platform::AppHandle& app, const SetupCaptures&, std::string_view id) {
  if (id == "open") {
    if (app.has_window(kMainWindow)) show_and_focus_main(app);
  } else if (id == "settings" || id == "send_feedback") {
    if (!app.has_window(kMainWindow)) return;
    show_and_focus_main(app);
    // Only an invalid event name is refused, and this one is constant.
    (void)app.emit(id == "settings" ? kOpenSettingsEvent : kOpenFeedbackEvent, "null");
  } else if (id == "quit") {
    // Ended at once by whoever runs the application (see run), once the
    // request that chose the item is answered.
    platform::ExitRequests::of(app)->request_at_once(0);
  }
}

// Ends the process and does not return. The order matters: answers first, while the bridge still
// runs, then the endpoint file and the socket, and the log file last, so that the warning above
// still reaches it. A null bridge or instance just skips its steps.
void quit_now(const SetupCaptures& captures, int code, const platform::Bridge* bridge,
              const platform::SingleInstance* instance) {
  // The front end's request that chose "quit" gets its answer first.
  if (bridge && !bridge->await_shell_answers(kQuitAnswerWait)) {
    logging::warn(kTarget, "quitting before every shell action was answered");
  }
  // Nothing of this launch stays behind for a later one to find: not the
  // token, not the socket.
  if (bridge) bridge->remove_endpoint_file();
  if (instance) instance->remove_socket();
  // take leaves the slot empty, so only one caller can get the guard. Without a slot or a guard
  // there is no log file to close here.
  std::unique_ptr<logging::FileGuard> guard = captures.log_guard ? captures.log_guard->take() : nullptr;
  guard.reset();  // flushes and closes the log file
  // _Exit runs no destructors and no atexit handlers, and buffered output may be lost, so what has
  // to be written is written by hand before it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event, platform::RunEventControl& control) {
  switch (event.kind) {
    case platform::RunEvent::Kind::Reopen:
      if (app.has_window(kMainWindow)) show_and_focus_main(app);
      break;
    case platform::RunEvent::Kind::CloseRequested:
      // Other windows close as asked. For the main window the close is cancelled and the window
      // hidden instead, so the application keeps running and the tray or a reopen can show it
      // again.
      if (event.window != kMainWindow) break;
      control.prevent_default();
      if (app.has_window(kMainWindow)) {
        // A window that is gone is hidden already.
        (void)platform::hide_window(app, kMainWindow);
        logging::debug("peek", "[peek] 🔓 Unlocking, will hide main window");
      }
      break;
    case platform::RunEvent::Kind::Ready:
    case platform::RunEvent::Kind::ExitRequested:
      break;
  }
}

// Wraps each registered command in a handler with one common signature. The handlers keep a
// pointer to the command's entry, and the synchronous ones a reference to the loop, so both the
// entries and the loop must outlive the table.
platform::CommandTable command_table(const platform::AppHandle& app, platform::EventLoop& loop,
                                     std::shared_ptr<const orpc::Router> router) {
  platform::CommandTable table;
  for (const commands::CommandEntry& command : commands::command_table().entries()) {
    const std::string name(command.name);
    const commands::CommandEntry* entry = &command;
    if (entry->mode == commands::Mode::Sync) {
      // Runs on the main thread, as the shell delivers it there.
      table.emplace(
          name,
          [weak = app.weak(), entry, &loop](std::string_view args, std::stop_token stop) -> platform::CommandResult {
            auto app = weak.lock();
            if (!app) return std::unexpected(std::string("the application is shutting down"));
            std::optional<commands::Answer> answer;
            const std::string text(args);
            // call blocks this task until the main thread has run the command, which is what makes
            // the references to locals valid. When it returns false the command has not run and
            // answer is empty, so it must not be read.
            if (!loop.call([&] { answer = commands::invoke_entry(*app, *entry, text, stop); }))
              return std::unexpected(std::string("the application is shutting down"));
            return std::move(*answer);
          });
      continue;
    }
    // Each call already runs on a task of its own (its connection's).
    table.emplace(name,
                  [weak = app.weak(), entry](std::string_view args, std::stop_token stop) -> platform::CommandResult {
                    auto app = weak.lock();
                    if (!app) return std::unexpected(std::string("the application is shutting down"));
                    return commands::invoke_entry(*app, *entry, args, stop);
                  });
  }
  table.emplace("handle_rpc", orpc::handle_rpc_command(std::move(router), app.weak()));
  return table;
}

// Lets a client do what a user does in the shell, such as choosing a tray item or moving a window.
// Each action answers with JSON text, "null" when there is nothing to report, or with an error
// text. Actions that operate the tray or a window go through the loop; the rest answer on the
// calling thread.
platform::CommandTable shell_actions(const platform::AppHandle& app, platform::EventLoop& loop) {
  platform::CommandTable table;
  auto weak = app.weak();
  using platform::CommandResult;
  const auto gone = [] { return std::unexpected(std::string("the application is shutting down")); };

  table.emplace("tray-menu", [weak, &loop, gone](std::string_view args, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return gone();
    const auto id = json_text_field(action_args(args), "id");
    if (!id) return std::unexpected(std::string("missing field `id`"));
    auto tray = app->try_state<platform::Tray>();
    if (!tray) return std::unexpected(std::string("there is no tray"));
    bool chosen = false;
    // Two results are kept apart: a failed call means that the loop is gone, and chosen staying
    // false means that the menu has no such item. Choosing quit only files an exit request, so
    // this action can still return the answer that quit_now waits for.
    if (!loop.call([&] { chosen = tray->choose(*id); })) return gone();
    if (!chosen) return std::unexpected(fmt::format("no menu item `{}`", *id));
    return std::string("null");
  });
  table.emplace("tray-icon", [weak, &loop, gone](std::string_view args, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return gone();
    auto tray = app->try_state<platform::Tray>();
    if (!tray) return std::unexpected(std::string("there is no tray"));
    // A missing or non-text kind counts as a click, at position 0, 0.
    platform::TrayIconEvent event{json_text_field(action_args(args), "kind").value_or("click"), 0, 0};
    if (!loop.call([&] { tray->icon_event(event); })) return gone();
    return std::string("null");
  });
  table.emplace("tray", [weak](std::string_view, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return std::unexpected(std::string("the application is shutting down"));
    auto tray = app->try_state<platform::Tray>();
    if (!tray) return std::string("null");
    return wire::dump(tray->describe());
  });
  table.emplace("window-focus", [weak, &loop, gone](std::string_view args, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return gone();
    const wire::Value value = action_args(args);
    const auto label = json_text_field(value, "label");
    // The label test comes first: it fails for the null of action_args, so contains and [] are
    // reached only with an object. [] on a constant value needs a key that exists, hence contains
    // before it.
    if (!label || !value.contains("focused") || !value["focused"].is_boolean())
      return std::unexpected(std::string("expected {\"label\": text, \"focused\": boolean}"));
    Result<void> done;
    if (!loop.call([&] { done = platform::set_focus(*app, *label, value["focused"].get<bool>()); })) return gone();
    if (!done) return std::unexpected(done.error().message());
    return std::string("null");
  });
  table.emplace("window-close", [weak, &loop, gone](std::string_view args, std::stop_token) -> CommandResult {
    if (!weak.lock()) return gone();
    const auto label = json_text_field(action_args(args), "label");
    if (!label) return std::unexpected(std::string("missing field `label`"));
    // The event takes the same path as a user's close, so on_run_event decides, and the main
    // window is hidden rather than closed.
    if (!loop.deliver(platform::RunEvent{platform::RunEvent::Kind::CloseRequested, *label})) return gone();
    return std::string("null");
  });
  table.emplace("reopen", [weak, &loop, gone](std::string_view, std::stop_token) -> CommandResult {
    if (!weak.lock()) return gone();
    if (!loop.deliver(platform::RunEvent{platform::RunEvent::Kind::Reopen, {}})) return gone();
    return std::string("null");
  });
  table.emplace("window-move", [weak, &loop, gone](std::string_view args, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return gone();
    const wire::Value value = action_args(args);
    const auto label = json_text_field(value, "label");
    // Whole numbers only: 10 passes, while 10.5 and "10" are refused. Negative values pass, as a
    // monitor left of or above the main one needs them.
    if (!label || !value.contains("x") || !value["x"].is_number_integer() || !value.contains("y") ||
        !value["y"].is_number_integer())
      return std::unexpected(std::string("expected {\"label\": text, \"x\": integer, \"y\": integer}"));
    const platform::PhysicalPosition to{value["x"].get<std::int64_t>(), value["y"].get<std::int64_t>()};
    Result<void> done;
    if (!loop.call([&] { done = platform::set_position(*app, *label, to); })) return gone();
    if (!done) return std::unexpected(done.error().message());
    return std::string("null");
  });
  table.emplace("windows", [weak, gone](std::string_view, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return gone();
    wire::Value list = wire::Value::array();
    for (const auto& info : platform::window_infos(*app)) list.push_back(platform::to_json(info));
    return wire::dump(list);
  });
  table.emplace("set-monitors", [weak, gone](std::string_view args, std::stop_token) -> CommandResult {
    auto app = weak.lock();
    if (!app) return gone();
    const wire::Value value = action_args(args);
    auto monitors = platform::monitors_from_json(value.is_object() ? value.value("monitors", wire::Value())
                                                                   : wire::Value());
    if (!monitors) return std::unexpected(monitors.error().message());
    platform::set_monitors(*app, std::move(*monitors));
    return std::string("null");
  });
  return table;
}

// Returns the exit status: 0 when another copy took the arguments, otherwise the status of the
// loop. Failures that leave no usable application end in panic; the updater and the
// single-instance check only log a warning.
int run(platform::AppContext context, std::span<const std::string> args, SetupCaptures captures) {
  const entry::ProcessApp process(std::move(context));
  const platform::AppHandle& app = process.app;

  // Read directly: only exactly "1" counts here.
  if (env::variable("RAVLIN_DISABLE_UPDATER") == "1") {
    logging::info(kTarget, "Updater plugin disabled via RAVLIN_DISABLE_UPDATER=1");
  } else {
    auto config = platform::updater::built_in_config(app);
    auto registered = config ? platform::updater::UpdaterFacility::register_with(app, std::move(*config))
                             : Result<void>(std::unexpected(std::move(config.error())));
    if (!registered) logging::warn(kTarget, "the updater could not be set up: {}", registered.error());
  }

  auto router = std::make_shared<const orpc::Router>(build_router());

  // A second copy hands its arguments to the first and ends.
  std::shared_ptr<platform::SingleInstance> instance;
  // instance stays empty and the launch goes on both without a data directory and when the check
  // itself fails; quit_now accepts the resulting null.
  if (auto dir = env::app_data_dir(app)) {
    std::error_code ec;
    platform::InstanceMessage message{{args.begin(), args.end()}, std::filesystem::current_path(ec).string()};
    auto acquired = platform::SingleInstance::acquire(app, *dir, message, [](const platform::InstanceMessage&) {});
    if (!acquired) {
      logging::warn(kTarget, "single-instance check failed: {}", acquired.error());
    } else if (std::holds_alternative<platform::SingleInstance::HandedOver>(*acquired)) {
      logging::info(kTarget, "another instance is running; handed the arguments over");
      // Returned before setup, so the second copy opens no database, tray or window.
      return 0;
    } else {
      instance = std::get<platform::SingleInstance::Primary>(std::move(*acquired));
      // This is the only copy: an endpoint file here is one an ended copy
      // left behind, and no client must find its port before ours is there.
      if (auto stale = env::app_data_file(app, kEndpointFileName)) {
        std::error_code remove_error;
        if (std::filesystem::remove(*stale, remove_error)) {
          logging::info(kTarget, "removed the bridge endpoint file of an instance that is no longer running");
        }
      }
    }
  }

  // Declared before the bridge and the exit task, whose handlers refer to it, so it is destroyed
  // after them.
  platform::EventLoop loop;
  // setup has to finish before the bridge starts, so that no command arrives before the managed
  // state and the database are there.
  if (auto done = setup(app, loop, captures); !done) {
    logging::error(kTarget, "error encountered during setup hook: {}", done.error());
    panic(fmt::format("error while building the application: {}", done.error().message()));
  }

  platform::BridgeOptions bridge_options;
  auto endpoint = env::app_data_file(app, kEndpointFileName);
  if (!endpoint) panic(fmt::format("error while building the application: {}", endpoint.error().message()));
  bridge_options.endpoint_file = *endpoint;
  bridge_options.commands = command_table(app, loop, router);
  bridge_options.shell = shell_actions(app, loop);
  auto bridge = platform::Bridge::start(app, std::move(bridge_options));
  if (!bridge) panic(fmt::format("error while building the application: {}", bridge.error().message()));
  logging::info(kTarget, "bridge listening on 127.0.0.1:{}", (*bridge)->port());

  // A command's request to end the application (relaunch after an update)
  // ends the loop once the call that made it has been answered; the tray's
  // quit ends the process at once.
  auto exits = app.tasks().spawn("exit-requests", [weak = app.weak(), &loop, &captures, bridge = bridge->get(),
                                                   instance = instance.get()](std::stop_token stop) {
    auto app = weak.lock();
    if (!app) return;
    const auto requests = platform::ExitRequests::of(*app);
    // The strong handle is dropped before the wait, which can last for the whole run and would
    // otherwise keep the application alive.
    app.reset();
    const auto code = requests->wait(stop);
    // No code means that the wait was ended by request_stop and not by an exit request.
    if (!code) return;
    // quit_now does not return, so the post is reached only by requests that leave through the
    // loop and the teardown in run.
    if (requests->at_once()) quit_now(captures, *code, bridge, instance);
    loop.post([&loop, code = *code] { loop.exit(code); });
  });
  if (!exits) panic(fmt::format("error while building the application: {}", exits.error().message()));

  const int status = loop.run(app, on_run_event);
  // The exit task ends first, as it uses the bridge and the instance; without the stop request the
  // join could wait for an exit request that never comes. Telemetry is flushed next, then the
  // bridge stops, and the instance is released last, so this copy holds its place until it no
  // longer serves clients.
  exits->request_stop();
  exits->join();
  drop_telemetry(app);
  (*bridge)->stop();
  instance.reset();
  return status;
}

}  // namespace ravlin::desktop

#pragma once
// PLATFORM LAYER: the desktop shell's windows and monitors, headless.
//
// There is no display here. Each window is a record of what the shell would
// show: its page, title, size, position, visibility and the attributes it
// was built with; its label and keyboard focus are the application handle's
// window records (app.hpp), so everything that asks the handle about windows
// sees the same set. Monitors are a list the shell reports; without one
// given, a single 1920 x 1080 monitor at scale 1 stands in for the display.
//
// Positions follow the shell's two units: logical pixels (what the front end
// lays out) and physical pixels (logical times the scale factor of the
// monitor the point lies on).
//
// Window event handlers run on the thread that caused the event, after every
// lock of the registry is released, so a handler may act on windows itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::platform {

struct Monitor {
  std::string name;
  // Position and size in physical pixels.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  bool operator==(const Monitor&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct WindowOptions {
  std::string label{};
  // The front end's page, relative to its root ("index.html").
  std::string url{};
  std::string title{};
  // Inner size in logical pixels.
  double width = 800;
  double height = 600;
  // Nothing: the shell's default place (the top left corner of the first
  // monitor).
  std::optional<LogicalPosition> position{};
  bool visible = true;
  // Whether showing the window gives it the keyboard focus.
  bool focus = true;
  // Every other attribute the window is built with (sizes, transparency,
  // decorations, level...), kept as given and reported with the window.
  nlohmann::json attributes = nlohmann::json::object();
};

struct WindowInfo {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  LogicalPosition logical;
  PhysicalPosition physical;
  bool visible = false;
  bool focused = false;
  nlohmann::json attributes = nlohmann::json::object();
};

nlohmann::json to_json(const WindowInfo& info);
Result<std::vector<Monitor>> monitors_from_json(const nlohmann::json& value);

struct WindowEvent {
  enum class Kind { Focused, Moved };
  Kind kind = Kind::Focused;
  bool focused = false;        // Focused: whether the window gained (or lost) the focus
  LogicalPosition position{};  // Moved: where the window is now
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// The monitors the shell lists, in its order. Fails only when the list was
// set to the error of reading it.
Result<std::vector<Monitor>> available_monitors(const AppHandle& app);
void set_monitors(const AppHandle& app, std::vector<Monitor> monitors);

// Builds a window; fails when a window with the label exists. A visible
// window that takes the focus gets it.
Result<void> build_window(const AppHandle& app, WindowOptions options);

// Shows the window, giving it the focus when `focus` is set.
Result<void> show_window(const AppHandle& app, std::string_view label, bool focus = false);
// Hides the window; a hidden window loses the focus.
Result<void> hide_window(const AppHandle& app, std::string_view label);
// Gives the window the focus (taking it from the others) or takes it away;
// handlers of every window whose focus changed are told.
Result<void> set_focus(const AppHandle& app, std::string_view label, bool focused);
Result<void> set_position(const AppHandle& app, std::string_view label, PhysicalPosition position);
// Removes the window.
void close_window(const AppHandle& app, std::string_view label);

Result<WindowInfo> window_info(const AppHandle& app, std::string_view label);
// Every window, by label.
std::vector<WindowInfo> window_infos(const AppHandle& app);

// Calls `handler` for every event of the window with this label (also of a
// window built later under it).
void on_window_event(const AppHandle& app, std::string label, WindowEventHandler handler);

}  // namespace ravlin::platform

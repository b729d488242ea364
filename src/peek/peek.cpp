/*
 * Places, shows and hides the small floating windows and brings the main window forward. Placement
 * runs in one direction: pick a monitor, compute a corner in logical and physical units, then
 * build the window with the logical pair or move an existing one with the physical pair. The
 * indicator's state lives in the application's managed state, apart from its window, so it can be
 * stored and read before that window exists. Failures of the platform calls go back to the caller
 * through the TRY macros, which leaves the later steps undone.
 */
#include "peek/peek.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "platform/windows.hpp"
#include "wire/codec.hpp"

namespace ravlin::peek {

namespace {

constexpr std::string_view kTarget = "peek";
// Sizes and margins are in logical pixels, so the windows look equally large at any monitor scale.
constexpr double kIndicatorWidth = 300;
constexpr double kIndicatorHeight = 80;
constexpr double kIndicatorMargin = 20;
constexpr double kMascotSize = 180;
constexpr double kMascotMargin = 24;

// The indicator's last state, for the life of the application.
struct IndicatorStore {
  // Guards the state below; it is not recursive, so it must not be held while listeners run.
  std::mutex mu;
  shared_types::PreviewIndicatorState state;
};

// The first call makes the store. When two threads race to make it, the managed state keeps the
// first object and both get that one.
std::shared_ptr<IndicatorStore> store(const platform::AppHandle& app) { return app.state_or_emplace<IndicatorStore>(); }

// What a floating window is built with besides its page, title and size.
nlohmann::json floating_attributes(bool focus) {
  // Each inner pair starts with a string, which makes the JSON library build an object here and
  // not an array of arrays.
  return nlohmann::json{
      {"transparent", true}, {"decorations", false}, {"alwaysOnTop", true},      {"visibleOnAllWorkspaces", true},
      {"resizable", false},  {"minimizable", false}, {"maximizable", false},     {"closable", false},
      {"shadow", false},     {"focus", focus},       {"collectionBehavior", 81}, {"windowLevel", 3},
  };
}

// Works out the corner again on every show, since monitors may have been added, removed or
// rescaled since the last one. The move comes before the show so that the window does not appear
// in its old place first.
Result<void> place_and_show_indicator(const platform::AppHandle& app) {
  const MonitorFrame monitor = TRY(get_rightmost_monitor(app));
  const CornerPosition at = corner_position(monitor, kIndicatorWidth, kIndicatorHeight, kIndicatorMargin);
  TRY_VOID(platform::set_position(app, kPreviewIndicatorLabel, {at.physical_x, at.physical_y}));
  TRY_VOID(platform::show_window(app, kPreviewIndicatorLabel, false));
  logging::debug(kTarget, "[peek] 🏷️ Showing preview indicator at logical ({}, {}), physical ({}, {})", at.left,
                 at.top, at.physical_x, at.physical_y);
  return {};
}

}  // namespace

Result<MonitorFrame> get_rightmost_monitor(const platform::AppHandle& app) {
  const std::vector<platform::Monitor> monitors = TRY(platform::available_monitors(app));
  if (monitors.empty()) return fail("No monitors found");
  std::optional<MonitorFrame> best;
  for (const platform::Monitor& m : monitors) {
    // Compares right edges, not origins: a monitor at 0 with width 3840 beats one at 1000 with
    // width 1920, whose edge is at 2920.
    const double right = m.x + m.width;
    logging::debug(kTarget, "[peek] 📺 Found monitor: pos=({}, {}), size={}x{}, right_edge={}, scale={}x", m.x, m.y,
                   m.width, m.height, right, m.scale);
    if (!best || right > best->x + best->width) best = m;
  }
  return *best;
}

// Monitor figures are physical and are divided by the scale before the logical size and margin
// come off, so the scale must not be zero. A 2880 x 1800 monitor at 0, 0 with scale 2 is 1440 x
// 900 logical; a 300 x 80 window with margin 20 lands at left 1120, top 800, which is 2240, 1600
// physical.
CornerPosition corner_position(const MonitorFrame& m, double width, double height, double margin) {
  CornerPosition at;
  at.left = m.x / m.scale + m.width / m.scale - width - margin;
  at.top = m.y / m.scale + m.height / m.scale - height - margin;
  at.physical_x = static_cast<std::int64_t>(std::trunc(at.left * m.scale));
  at.physical_y = static_cast<std::int64_t>(std::trunc(at.top * m.scale));
  return at;
}

Result<void> create_preview_indicator_window(const platform::AppHandle& app) {
  const MonitorFrame monitor = TRY(get_rightmost_monitor(app));
  const CornerPosition at = corner_position(monitor, kIndicatorWidth, kIndicatorHeight, kIndicatorMargin);
  logging::debug(kTarget,
                 "[peek] 🏷️ Creating preview indicator window at logical ({}, {}), scale={}, monitor={}x{}",
                 at.left, at.top, monitor.scale, monitor.width / monitor.scale, monitor.height / monitor.scale);
  // The argument has no effect on the result, because its key is erased on the next line.
  nlohmann::json attributes = floating_attributes(true);
  attributes.erase("focus");  // the shell's default
  TRY_VOID(platform::build_window(app, platform::WindowOptions{
                                           .label = std::string(kPreviewIndicatorLabel),
                                           .url = "preview-indicator.html",
                                           .title = "Preview",
                                           .width = kIndicatorWidth,
                                           .height = kIndicatorHeight,
                                           .position = platform::LogicalPosition{at.left, at.top},
                                           .visible = true,
                                           .focus = false,
                                           .attributes = std::move(attributes),
                                       }));
  return {};
}

Result<void> create_evolve_mascot_window(const platform::AppHandle& app) {
  // Makes a repeated call harmless: an existing mascot window is kept as it is, and the monitors
  // are not even queried.
  if (app.has_window(kEvolveMascotLabel)) return {};
  const MonitorFrame monitor = TRY(get_rightmost_monitor(app));
  const CornerPosition at = corner_position(monitor, kMascotSize, kMascotSize, kMascotMargin);
  // Built hidden, unlike the indicator; show_evolve_mascot reveals it later.
  TRY_VOID(platform::build_window(app, platform::WindowOptions{
                                           .label = std::string(kEvolveMascotLabel),
                                           .url = "evolve-mascot.html",
                                           .title = "ravlin",
                                           .width = kMascotSize,
                                           .height = kMascotSize,
                                           .position = platform::LogicalPosition{at.left, at.top},
                                           .visible = false,
                                           .focus = false,
                                           .attributes = floating_attributes(false),
                                       }));
  logging::debug(kTarget, "[peek] 🌀 Created evolve mascot indicator window at ({}, {})", at.left, at.top);
  return {};
}

Result<void> show_preview_indicator(const platform::AppHandle& app) {
  if (!app.has_window(kPreviewIndicatorLabel)) return {};
  return place_and_show_indicator(app);
}

Result<void> hide_preview_indicator(const platform::AppHandle& app) {
  if (!app.has_window(kPreviewIndicatorLabel)) return {};
  TRY_VOID(platform::hide_window(app, kPreviewIndicatorLabel));
  logging::debug(kTarget, "[peek] 🏷️ Hiding preview indicator");
  return {};
}

Result<void> update_preview_indicator(const platform::AppHandle& app,
                                      const shared_types::PreviewIndicatorState& state) {
  {
    // The pointer is declared before the lock, so the mutex is released before this reference to
    // its owner goes. The block ends before the emit because listeners run inside that call, and
    // one that reads the state back would deadlock on the mutex.
    auto s = store(app);
    std::lock_guard lock(s->mu);
    s->state = state;
  }
  if (!app.has_window(kPreviewIndicatorLabel)) return {};
  // The new content is sent before the window is shown. If sending fails, the window's visibility
  // stays as it was.
  TRY_VOID(app.emit(kPreviewIndicatorEvent, wire::to_text(state)));
  return state.visible ? show_preview_indicator(app) : hide_preview_indicator(app);
}

// Returns a copy taken under the lock. Before the first update this is a default-constructed
// state, as the store is made on demand.
shared_types::PreviewIndicatorState get_preview_indicator_state(const platform::AppHandle& app) {
  auto s = store(app);
  std::lock_guard lock(s->mu);
  return s->state;
}

Result<void> show_evolve_mascot(const platform::AppHandle& app) {
  logging::debug(kTarget, "[peek] 🌀 show_evolve_mascot invoked");
  // A missing mascot window counts as success, so callers need not know whether the mascot was
  // enabled.
  if (!app.has_window(kEvolveMascotLabel)) {
    logging::debug(kTarget, "[peek] 🌀 evolve mascot window absent (experimental flag off at launch?)");
    return {};
  }
  const MonitorFrame monitor = TRY(get_rightmost_monitor(app));
  const CornerPosition at = corner_position(monitor, kMascotSize, kMascotSize, kMascotMargin);
  TRY_VOID(platform::set_position(app, kEvolveMascotLabel, {at.physical_x, at.physical_y}));
  TRY_VOID(platform::show_window(app, kEvolveMascotLabel, false));
  logging::debug(kTarget, "[peek] 🌀 Showing evolve mascot indicator");
  return {};
}

Result<void> hide_evolve_mascot(const platform::AppHandle& app) {
  if (!app.has_window(kEvolveMascotLabel)) return {};
  TRY_VOID(platform::hide_window(app, kEvolveMascotLabel));
  logging::debug(kTarget, "[peek] 🌀 Hiding evolve mascot indicator");
  return {};
}

// The peek icon is hidden only after the main window is shown and focused, so a failure in either
// step leaves the icon in place. The event payload carries its own quotes because payloads are
// JSON text.
Result<void> show_main_window(const platform::AppHandle& app) {
  if (!app.has_window(kMainLabel)) return fail("Main window not found");
  logging::debug(kTarget, "[peek] 📍 Showing main window");
  TRY_VOID(platform::show_window(app, kMainLabel, false));
  TRY_VOID(platform::set_focus(app, kMainLabel, true));
  if (app.has_window(kPeekIconLabel)) {
    TRY_VOID(platform::hide_window(app, kPeekIconLabel));
    logging::debug(kTarget, "[peek] 🙈 Hiding peek icon");
  }
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(kPeekStateEvent, "\"expanded\"");
  return {};
}

}  // namespace ravlin::peek

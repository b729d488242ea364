// PLATFORM LAYER: headless windows and monitors (see windows.hpp).
#include "platform/windows.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include "logging/log.hpp"

namespace ravlin::platform {

namespace {

// Keeps windows and monitors as plain records, with nothing drawn. One WindowRegistry per
// application holds the records, the monitor list and the event handlers under a single mutex,
// while the focus is kept by the AppHandle and asked for when needed. A change takes the lock,
// notes the focus before it, edits the record and releases the lock; the focus is then compared
// and the handlers are called from copies, outside the lock. Positions are stored in logical
// units, and the physical ones are worked out from the monitors' scales.
constexpr std::string_view kTarget = "ravlin::platform::windows";

// `options` stays as given at build time; `logical` and `visible` hold the current state and are
// what later calls change.
struct Record {
  WindowOptions options;
  LogicalPosition logical;
  bool visible = false;
};

// `mu` guards all other members. Handlers are kept by label apart from the windows, so they can be
// added before a window is built and they outlast its closing.
struct WindowRegistry {
  std::mutex mu;
  std::map<std::string, Record, std::less<>> windows;
  std::optional<std::vector<Monitor>> monitors;  // nothing: the stand-in display
  std::multimap<std::string, WindowEventHandler, std::less<>> handlers;
};

std::shared_ptr<WindowRegistry> registry(const AppHandle& app) { return app.state_or_emplace<WindowRegistry>(); }

std::vector<Monitor> current_monitors(const WindowRegistry& r) {
  if (r.monitors) return *r.monitors;
  return {Monitor{"headless", 0, 0, 1920, 1080, 1}};
}

// The scale of the monitor holding the logical point (the first monitor's
// when none does).
double scale_at_logical(const WindowRegistry& r, LogicalPosition p) {
  const auto list = current_monitors(r);
  for (const Monitor& m : list) {
    // Monitor bounds are physical, so they are divided by the monitor's own scale: 2880 wide at
    // scale 2 covers logical x from 0 up to, but not including, 1440. With mixed scales these
    // areas can overlap, and the first match in the list wins.
    const double s = m.scale > 0 ? m.scale : 1;
    if (p.x >= m.x / s && p.x < (m.x + m.width) / s && p.y >= m.y / s && p.y < (m.y + m.height) / s) return s;
  }
  return list.empty() || list.front().scale <= 0 ? 1 : list.front().scale;
}

// Compares with the monitor's bounds directly, as both are physical. A point on the edge between
// two monitors belongs to the one that starts there, and a point outside them all takes the first
// monitor's scale.
double scale_at_physical(const WindowRegistry& r, PhysicalPosition p) {
  const auto list = current_monitors(r);
  for (const Monitor& m : list) {
    const double x = static_cast<double>(p.x);
    const double y = static_cast<double>(p.y);
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m.scale > 0 ? m.scale : 1;
  }
  return list.empty() || list.front().scale <= 0 ? 1 : list.front().scale;
}

// The physical position is computed on each call, so a new monitor list can change it without the
// window having moved. It is cut towards zero: logical 100.5 at scale 1.5 is 150.75 and is given
// as 150.
WindowInfo info_of(const AppHandle& app, const WindowRegistry& r, const Record& record) {
  const double s = scale_at_logical(r, record.logical);
  WindowInfo info{
      .label = record.options.label,
      .url = record.options.url,
      .title = record.options.title,
      .width = record.options.width,
      .height = record.options.height,
      .logical = record.logical,
      .physical = {static_cast<std::int64_t>(std::trunc(record.logical.x * s)),
                   static_cast<std::int64_t>(std::trunc(record.logical.y * s))},
      .visible = record.visible,
      .focused = app.is_window_focused(record.options.label).value_or(false),
      .attributes = record.options.attributes,
  };
  return info;
}

std::unexpected<Error> not_found(std::string_view label) { return fail("window not found: {}", label); }

// The focus of every window, by label.
std::map<std::string, bool, std::less<>> focus_map(const AppHandle& app, const WindowRegistry& r) {
  // Runs with the registry's lock held and calls into the AppHandle from there. A window whose
  // focus cannot be read counts as unfocused.
  std::map<std::string, bool, std::less<>> out;
  for (const auto& [label, record] : r.windows) out[label] = app.is_window_focused(label).value_or(false);
  return out;
}

// Tells the handlers of every window whose focus differs between the maps.
void announce_focus_changes(const AppHandle& app, const std::map<std::string, bool, std::less<>>& before) {
  // Must be called without the registry's lock, which is taken below and is not recursive.
  auto r = registry(app);
  std::vector<std::pair<WindowEventHandler, WindowEvent>> calls;
  {
    std::lock_guard lock(r->mu);
    const auto after = focus_map(app, *r);
    // The window that lost the focus hears it before the one that gained it.
    for (const bool gained : {false, true}) {
      for (const auto& [label, focused] : after) {
        if (focused != gained) continue;
        auto was = before.find(label);
        // A window missing from `before` counts as having been unfocused, so one that was just
        // built with focus is announced.
        if ((was == before.end() ? false : was->second) == focused) continue;
        auto [first, last] = r->handlers.equal_range(label);
        for (auto it = first; it != last; ++it)
          calls.emplace_back(it->second, WindowEvent{WindowEvent::Kind::Focused, focused});
      }
    }
  }
  // Called after the lock is released, so a handler may itself call functions such as
  // window_info() or set_position() without blocking on the mutex.
  for (auto& [handler, event] : calls) handler(event);
}

}  // namespace

nlohmann::json to_json(const WindowInfo& info) {
  return nlohmann::json{
      {"label", info.label},
      {"url", info.url},
      {"title", info.title},
      {"width", info.width},
      {"height", info.height},
      {"logical", {{"x", info.logical.x}, {"y", info.logical.y}}},
      {"physical", {{"x", info.physical.x}, {"y", info.physical.y}}},
      {"visible", info.visible},
      {"focused", info.focused},
      {"attributes", info.attributes},
  };
}

// One bad entry fails the whole list. Position and size are required, as at() throws without them;
// name and scale have defaults, but a value of the wrong type throws as well.
Result<std::vector<Monitor>> monitors_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail("monitors must be an array");
  std::vector<Monitor> out;
  for (const auto& item : value) {
    if (!item.is_object()) return fail("a monitor must be an object");
    Monitor m;
    try {
      m.name = item.value("name", std::string("monitor"));
      m.x = item.at("x").get<double>();
      m.y = item.at("y").get<double>();
      m.width = item.at("width").get<double>();
      m.height = item.at("height").get<double>();
      m.scale = item.value("scale", 1.0);
    } catch (const nlohmann::json::exception& e) {
      return fail("invalid monitor: {}", e.what());
    }
    // Written as a negated test so that a NaN, which fails every comparison, is refused too.
    if (!(m.width > 0 && m.height > 0 && m.scale > 0)) return fail("invalid monitor: sizes and scale must be positive");
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Monitor>> available_monitors(const AppHandle& app) {
  auto r = registry(app);
  std::lock_guard lock(r->mu);
  return current_monitors(*r);
}

// Replaces the whole list. Windows keep their logical positions and no event is sent.
void set_monitors(const AppHandle& app, std::vector<Monitor> monitors) {
  auto r = registry(app);
  std::lock_guard lock(r->mu);
  r->monitors = std::move(monitors);
}

Result<void> build_window(const AppHandle& app, WindowOptions options) {
  auto r = registry(app);
  std::map<std::string, bool, std::less<>> before;
  bool take_focus = false;
  {
    std::lock_guard lock(r->mu);
    if (r->windows.contains(options.label)) return fail("a window with the label `{}` already exists", options.label);
    // Comes before the record is stored, so a failure here leaves no entry in the registry.
    TRY_VOID(app.create_window(options.label));
    // Taken before the new record is added and before the focus moves, so it shows which window is
    // about to lose it.
    before = focus_map(app, *r);
    Record record;
    record.logical = options.position.value_or(LogicalPosition{});
    if (!options.position) {
      const auto list = current_monitors(*r);
      if (!list.empty()) {
        const double s = list.front().scale > 0 ? list.front().scale : 1;
        // Without a position the window goes to the first monitor's top left corner, turned into
        // logical units: physical x 2880 at scale 2 becomes 1440.
        record.logical = {list.front().x / s, list.front().y / s};
      }
    }
    record.visible = options.visible;
    // A window built hidden does not take the focus, even when the options ask for it.
    take_focus = options.visible && options.focus;
    // Copied first, because the options are moved into the record on the next line.
    const std::string label = options.label;
    record.options = std::move(options);
    r->windows.emplace(label, std::move(record));
    logging::debug(kTarget, "window {} built", label);
    // A window that cannot take focus is still built.
    if (take_focus) (void)app.set_window_focused(label, true);
  }
  if (take_focus) announce_focus_changes(app, before);
  return {};
}

namespace {

// Changes the window's record under the registry's lock, then tells the
// handlers of every window whose focus the change moved.
Result<void> change_window(const AppHandle& app, std::string_view label,
                           const std::function<Result<void>(Record&)>& change) {
  // `change` runs with the lock held, so it must not call functions here that take the lock again.
  // If it fails, nothing is announced.
  auto r = registry(app);
  std::map<std::string, bool, std::less<>> before;
  {
    std::lock_guard lock(r->mu);
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return not_found(label);
    before = focus_map(app, *r);
    TRY_VOID(change(it->second));
  }
  announce_focus_changes(app, before);
  return {};
}

}  // namespace

// With `focus` false, only the visibility changes and the focus stays where it was.
Result<void> show_window(const AppHandle& app, std::string_view label, bool focus) {
  return change_window(app, label, [&](Record& record) -> Result<void> {
    record.visible = true;
    if (focus) TRY_VOID(app.set_window_focused(label, true));
    return {};
  });
}

// Hiding gives up the focus as well; handlers hear of it only if the window had it.
Result<void> hide_window(const AppHandle& app, std::string_view label) {
  return change_window(app, label, [&](Record& record) -> Result<void> {
    record.visible = false;
    return app.set_window_focused(label, false);
  });
}

// The record is not touched; going through change_window() adds the check for an unknown label and
// the focus events.
Result<void> set_focus(const AppHandle& app, std::string_view label, bool focused) {
  return change_window(app, label, [&](Record&) { return app.set_window_focused(label, focused); });
}

// The scale is that of the monitor at the new position, not the old one: physical (300, 150) on a
// monitor of scale 2 is stored as logical (150, 75). Only this window's handlers are told, with
// the logical position, even if it is the same as before.
Result<void> set_position(const AppHandle& app, std::string_view label, PhysicalPosition position) {
  auto r = registry(app);
  std::vector<WindowEventHandler> handlers;
  LogicalPosition logical;
  {
    std::lock_guard lock(r->mu);
    auto it = r->windows.find(label);
    if (it == r->windows.end()) return not_found(label);
    const double s = scale_at_physical(*r, position);
    logical = {static_cast<double>(position.x) / s, static_cast<double>(position.y) / s};
    it->second.logical = logical;
    auto [first, last] = r->handlers.equal_range(label);
    for (auto h = first; h != last; ++h) handlers.push_back(h->second);
  }
  for (const auto& handler : handlers) handler(WindowEvent{WindowEvent::Kind::Moved, false, logical});
  return {};
}

// An unknown label is no error for the registry, and destroy_window() is called either way. No
// event is sent from here.
void close_window(const AppHandle& app, std::string_view label) {
  auto r = registry(app);
  std::lock_guard lock(r->mu);
  if (auto it = r->windows.find(label); it != r->windows.end()) r->windows.erase(it);
  app.destroy_window(label);
}

Result<WindowInfo> window_info(const AppHandle& app, std::string_view label) {
  auto r = registry(app);
  std::lock_guard lock(r->mu);
  auto it = r->windows.find(label);
  if (it == r->windows.end()) return not_found(label);
  return info_of(app, *r, it->second);
}

// The list is built under one lock, so it shows a single state of the registry, in label order.
std::vector<WindowInfo> window_infos(const AppHandle& app) {
  auto r = registry(app);
  std::lock_guard lock(r->mu);
  std::vector<WindowInfo> out;
  for (const auto& [label, record] : r->windows) out.push_back(info_of(app, *r, record));
  return out;
}

// The label need not belong to a window yet. Handlers of the same label are called in the order
// they were added.
void on_window_event(const AppHandle& app, std::string label, WindowEventHandler handler) {
  auto r = registry(app);
  std::lock_guard lock(r->mu);
  r->handlers.emplace(std::move(label), std::move(handler));
}

}  // namespace ravlin::platform

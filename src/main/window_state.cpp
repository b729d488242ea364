/*
 * Keeps window positions in one JSON file keyed by label. restore copies a saved position into the
 * options before a window is built; track then listens for Moved events and, on each one, loads
 * the file, replaces its own label and writes everything back. The handlers share a Writer held in
 * the application's state, whose lock makes that load and write one step.
 */
#include "main/window_state.hpp"

#include <mutex>

#include "logging/log.hpp"
#include "observable/json_io.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

namespace ravlin::desktop::window_state {

using platform::LogicalPosition;

namespace {

constexpr std::string_view kTarget = "ravlin::desktop::window_state";

// Serialises the application's writes of the file.
struct Writer {
  std::mutex mu;
};

}  // namespace

std::map<std::string, LogicalPosition> load(const std::filesystem::path& file) {
  std::map<std::string, LogicalPosition> out;
  auto text = utils::read_file_if_exists(file);
  if (!text || !*text) return out;
  auto parsed = wire::parse(**text);
  if (!parsed || !parsed->is_object()) {
    auto aside = observable::json_io::set_aside(file);
    if (!aside) {
      logging::warn(kTarget, "window positions in {} are unreadable: {}", file.string(), aside.error());
    } else if (*aside) {
      logging::warn(kTarget, "window positions in {} were unreadable; moved to {}", file.string(), (*aside)->string());
    }
    return out;
  }
  for (const auto& [label, position] : parsed->items()) {
    // A malformed entry is skipped alone: from {"a":{"x":1,"y":2},"b":{"x":"1"}} only a is loaded.
    if (!position.is_object() || !position.contains("x") || !position.contains("y")) continue;
    if (!position["x"].is_number() || !position["y"].is_number()) continue;
    out[label] = LogicalPosition{position["x"].get<double>(), position["y"].get<double>()};
  }
  return out;
}

void restore(const std::filesystem::path& file, platform::WindowOptions& options) {
  const auto saved = load(file);
  if (auto it = saved.find(options.label); it != saved.end()) options.position = it->second;
}

void track(const platform::AppHandle& app, const std::filesystem::path& file, std::string label) {
  auto writer = app.state_or_emplace<Writer>();
  platform::on_window_event(app, label, [writer, file, label](const platform::WindowEvent& event) {
    if (event.kind != platform::WindowEvent::Kind::Moved) return;
    // Held from the load to the write; two windows saving at once could otherwise each write back
    // a file that lacks the other's new position.
    std::lock_guard lock(writer->mu);
    wire::Value all = wire::Value::object();
    for (const auto& [name, position] : load(file)) all[name] = {{"x", position.x}, {"y", position.y}};
    all[label] = {{"x", event.position.x}, {"y", event.position.y}};
    if (auto written = utils::write_file_atomic(file, wire::dump(all)); !written) {
      logging::warn(kTarget, "failed to save the position of window {}: {}", label, written.error());
    }
  });
}

}  // namespace ravlin::desktop::window_state

#pragma once
// PLATFORM LAYER: the desktop shell's tray icon and its menu, headless.
//
// The tray is a record of what the shell would put in the menu bar: the
// decoded icon, whether it is drawn as a template image, the menu entries
// and the two handlers (pointer events on the icon, chosen menu items). The
// shell calls the handlers on its event loop's thread; here whoever stands
// in for the user (the bridge's shell actions) delivers the events there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::platform {

struct MenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  std::string accelerator;  // empty: none

  static MenuEntry item(std::string id, std::string label) {
    return MenuEntry{Kind::Item, std::move(id), std::move(label), true, {}};
  }
  static MenuEntry separator() { return MenuEntry{Kind::Separator, {}, {}, true, {}}; }
};

// A menu item needs an id and a label; a separator has neither.
Result<MenuEntry> make_menu_item(std::string id, std::string label);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Decodes a PNG file's bytes to RGBA pixels.
Result<Image> decode_png(std::string_view bytes);

struct TrayIconEvent {
  std::string kind;  // "click", "enter", "leave", ...
  double x = 0;
  double y = 0;
};

struct TrayOptions {
  Image icon{};
  bool icon_as_template = false;
  std::vector<MenuEntry> menu{};
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon_event{};
  std::function<void(std::string_view id)> on_menu_event{};
};

class Tray {
 public:
  // Builds the tray and keeps it in the application's managed state (one per
  // application). Fails when the menu holds an item without an id, or two
  // items share one, or the icon is empty.
  static Result<std::shared_ptr<Tray>> build(const AppHandle& app, TrayOptions options);

  explicit Tray(TrayOptions options) : options_(std::move(options)) {}

  // Hands a chosen menu item to the menu handler. False when no enabled item
  // has this id (nothing runs).
  bool choose(std::string_view id) const;
  void icon_event(const TrayIconEvent& event) const;

  const std::vector<MenuEntry>& menu() const { return options_.menu; }
  const Image& icon() const { return options_.icon; }
  nlohmann::json describe() const;

 private:
  TrayOptions options_;
};

}  // namespace ravlin::platform

// PLATFORM LAYER: the tray (see tray.hpp).
#include "platform/tray.hpp"

#include <png.h>

#include <set>

namespace ravlin::platform {

// Builds menu items from checked parts, turns PNG bytes into RGBA pixels and keeps a validated
// tray that passes on what the user does. The options go through build, which checks them before
// the application's managed state takes the tray; the methods afterwards read them without
// changing them. A chosen item or pointer event runs the stored handler directly on the caller's
// thread, and the same options can be given out as JSON.
Result<MenuEntry> make_menu_item(std::string id, std::string label) {
  if (id.empty()) return fail("a menu item needs an id");
  if (label.empty()) return fail("the menu item `{}` needs a label", id);
  return MenuEntry::item(std::move(id), std::move(label));
}

Result<Image> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    const std::string message = image.message;
    png_image_free(&image);
    return fail("invalid icon image: {}", message);
  }
  // The format must be set before the buffer is sized, since PNG_IMAGE_SIZE computes from it: a 16
  // by 16 icon needs 16 * 16 * 4 = 1024 bytes.
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    const std::string message = image.message;
    png_image_free(&image);
    return fail("invalid icon image: {}", message);
  }
  return out;
}

Result<std::shared_ptr<Tray>> Tray::build(const AppHandle& app, TrayOptions options) {
  if (options.icon.width == 0 || options.icon.height == 0) return fail("the tray icon is empty");
  std::set<std::string, std::less<>> ids;
  for (const MenuEntry& entry : options.menu) {
    // A separator has no id, so without this skip the first one would be refused as an item
    // lacking one.
    if (entry.kind == MenuEntry::Kind::Separator) continue;
    if (entry.id.empty()) return fail("a menu item needs an id");
    if (!ids.insert(entry.id).second) return fail("two menu items share the id `{}`", entry.id);
  }
  auto tray = std::make_shared<Tray>(std::move(options));
  if (!app.manage(tray)) return fail("the application already has a tray");
  return tray;
}

bool Tray::choose(std::string_view id) const {
  for (const MenuEntry& entry : options_.menu) {
    if (entry.kind != MenuEntry::Kind::Item || entry.id != id) continue;
    // A disabled match ends the search with false, while an enabled one answers true even when no
    // handler is set.
    if (!entry.enabled) return false;
    if (options_.on_menu_event) options_.on_menu_event(id);
    return true;
  }
  return false;
}

void Tray::icon_event(const TrayIconEvent& event) const {
  if (options_.on_icon_event) options_.on_icon_event(event);
}

// Entries keep their menu order, and the icon is given by its size without the pixels.
nlohmann::json Tray::describe() const {
  nlohmann::json menu = nlohmann::json::array();
  for (const MenuEntry& entry : options_.menu) {
    if (entry.kind == MenuEntry::Kind::Separator) {
      menu.push_back({{"kind", "separator"}});
      continue;
    }
    menu.push_back({{"kind", "item"},
                    {"id", entry.id},
                    {"label", entry.label},
                    {"enabled", entry.enabled},
                    {"accelerator", entry.accelerator}});
  }
  return nlohmann::json{
      {"icon", {{"width", options_.icon.width}, {"height", options_.icon.height}}},
      {"iconAsTemplate", options_.icon_as_template},
      {"menuOnLeftClick", options_.menu_on_left_click},
      {"menu", std::move(menu)},
  };
}

}  // namespace ravlin::platform

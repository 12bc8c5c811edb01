#pragma once
// Tray icons with a menu. The framework keeps every tray icon it built, with
// its handlers, until the process ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/rgba_image.h"
#include "framework/events.h"
#include "platform/result.h"

namespace tavrel {

class App;

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct Menu {
    std::vector<MenuItem> items;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual std::shared_ptr<App> app() const = 0;
    // Whether a notification area shows the icon now. A notification area can
    // go away after the icon was built (its host ended) and come back later.
    virtual bool shown() const = 0;
};

using TrayRef = std::shared_ptr<TrayIcon>;

struct TrayAttributes {
    std::string id;
    std::string tooltip;
    std::optional<RgbaImage> icon;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    std::function<void(App&, const MenuEvent&)> on_menu_event;
    std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace tavrel

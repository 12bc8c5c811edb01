#pragma once
// A tray icon with its menu, kept with its handlers until the process ends.

#include <memory>
#include <string>

#include "framework/tray.h"

class QMenu;
class QObject;
class QStyle;
class QSystemTrayIcon;

namespace tavrel {

class QtApp;

class QtTray final : public TrayIcon, public std::enable_shared_from_this<QtTray> {
public:
    QtTray(std::weak_ptr<QtApp> app, TrayAttributes attributes);
    ~QtTray() override;

    // On the loop thread.
    Result<void> create();

    const std::string& id() const override { return attributes_.id; }
    std::shared_ptr<App> app() const override;
    bool shown() const override;

private:
    void on_activated(int reason);
    // The left button went up after a press on the icon, at `x`, `y`.
    void on_left_release(int x, int y);
    void report(TrayIconEvent event);

    std::weak_ptr<QtApp> app_;
    TrayAttributes attributes_;
    std::unique_ptr<QStyle> menu_style_;  // outlives the menu that uses it
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QObject> release_watch_;
    bool left_pressed_ = false;
};

}  // namespace tavrel

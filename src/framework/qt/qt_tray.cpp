#include "framework/qt/qt_tray.h"

#include <QAction>
#include <QApplication>
#include <QStyle>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "framework/qt/qt_app.h"

namespace tavrel {

QtTray::QtTray(std::weak_ptr<QtApp> app, TrayAttributes attributes)
    : app_(std::move(app)), attributes_(std::move(attributes)) {}

QtTray::~QtTray() = default;

std::shared_ptr<App> QtTray::app() const { return app_.lock(); }

Result<void> QtTray::create() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return make_error("no system tray is available");
    icon_ = std::make_unique<QSystemTrayIcon>();
    if (const auto& image = attributes_.icon;
        image && image->width > 0 && image->height > 0 &&
        image->rgba.size() == std::size_t(image->width) * image->height * 4) {
        const QImage view(image->rgba.data(), int(image->width), int(image->height), int(image->width) * 4,
                          QImage::Format_RGBA8888);
        icon_->setIcon(QIcon(QPixmap::fromImage(view.copy())));
    } else {
        // Qt shows no tray entry at all without an icon; a tray icon nobody
        // can see or click would leave a hidden window out of reach.
        icon_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    }
    icon_->setToolTip(QString::fromStdString(attributes_.tooltip));

    std::weak_ptr<QtTray> weak = weak_from_this();
    if (attributes_.menu) {
        menu_ = std::make_unique<QMenu>();
        for (const auto& item : attributes_.menu->items) {
            QAction* action = menu_->addAction(QString::fromStdString(item.label));
            action->setEnabled(item.enabled);
            if (item.accelerator) action->setShortcut(QKeySequence(QString::fromStdString(*item.accelerator)));
            const std::string id = item.id;
            QObject::connect(action, &QAction::triggered, menu_.get(), [weak, id] {
                auto self = weak.lock();
                if (!self) return;
                auto owner = self->app_.lock();
                if (!owner) return;
                MenuEvent event{id};
                if (self->attributes_.on_menu_event) self->attributes_.on_menu_event(*owner, event);
                RunEvent run{RunEventKind::menu_event};
                run.menu = event;
                owner->deliver_run_event(run);
            });
        }
        icon_->setContextMenu(menu_.get());
    }
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [weak](QSystemTrayIcon::ActivationReason reason) {
                         if (auto self = weak.lock()) self->on_activated(int(reason));
                     });
    icon_->show();
    return {};
}

void QtTray::on_activated(int reason) {
    auto owner = app_.lock();
    if (!owner) return;
    TrayIconEvent event;
    event.id = attributes_.id;
    const QPoint where = QCursor::pos();
    event.x = where.x();
    event.y = where.y();
    switch (QSystemTrayIcon::ActivationReason(reason)) {
        // Qt reports a left click once the button is released.
        case QSystemTrayIcon::Trigger:
            event.kind = TrayIconEvent::Kind::click;
            event.button = MouseButton::left;
            event.button_state = MouseButtonState::up;
            if (attributes_.menu_on_left_click && menu_) menu_->popup(where);
            break;
        case QSystemTrayIcon::DoubleClick:
            event.kind = TrayIconEvent::Kind::double_click;
            event.button = MouseButton::left;
            break;
        case QSystemTrayIcon::MiddleClick:
            event.kind = TrayIconEvent::Kind::click;
            event.button = MouseButton::middle;
            break;
        case QSystemTrayIcon::Context:
            event.kind = TrayIconEvent::Kind::click;
            event.button = MouseButton::right;
            break;
        default:
            return;
    }
    if (attributes_.on_icon_event) attributes_.on_icon_event(*this, event);
    RunEvent run{RunEventKind::tray_icon_event};
    run.tray = event;
    owner->deliver_run_event(run);
}

}  // namespace tavrel

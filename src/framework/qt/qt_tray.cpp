#include "framework/qt/qt_tray.h"

#include <functional>

#include <QAction>
#include <QApplication>
#include <QStyle>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleOption>
#include <QSystemTrayIcon>

#include "framework/qt/qt_app.h"

namespace tavrel {

namespace {

// Watches the whole application for the release of the left button: the
// notification area's own icon window, which gets it, is not ours to watch.
class ReleaseWatch final : public QObject {
public:
    explicit ReleaseWatch(std::function<void(int, int)> on_release) : on_release_(std::move(on_release)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                const QPoint at = mouse->globalPosition().toPoint();
                on_release_(at.x(), at.y());
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(int, int)> on_release_;
};

// The toolkit's styles place a right-to-left menu's items from the right but
// shape their text as left-to-right, so a neutral mark such as a hyphen
// joins the wrong word: the text is drawn in the item's own direction.
class ItemDirectionStyle final : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        painter->save();
        painter->setLayoutDirection(option->direction);
        QProxyStyle::drawControl(element, option, painter, widget);
        painter->restore();
    }
};

}  // namespace

QtTray::QtTray(std::weak_ptr<QtApp> app, TrayAttributes attributes)
    : app_(std::move(app)), attributes_(std::move(attributes)) {}

QtTray::~QtTray() {
    if (release_watch_ && qApp) qApp->removeEventFilter(release_watch_.get());
}

std::shared_ptr<App> QtTray::app() const { return app_.lock(); }

bool QtTray::shown() const {
    // The toolkit asks the display (or the session bus) again at each call,
    // so a tray host that has ended is seen at once.
    return icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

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
        // Labels in a right-to-left script are laid out from the right, so
        // that neutral marks such as a hyphen join the words they belong to.
        bool right_to_left = !attributes_.menu->items.empty();
        for (const auto& item : attributes_.menu->items)
            right_to_left = right_to_left && QString::fromStdString(item.label).isRightToLeft();
        if (right_to_left) {
            menu_style_ = std::make_unique<ItemDirectionStyle>();
            menu_->setStyle(menu_style_.get());
            menu_->setLayoutDirection(Qt::RightToLeft);
        }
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
        case QSystemTrayIcon::Trigger:
            event.kind = TrayIconEvent::Kind::click;
            event.button = MouseButton::left;
            // An icon in an X notification area reports the press; the click
            // is whole once the button goes up over the icon. A StatusNotifier
            // host reports the whole click at once.
            if (QGuiApplication::mouseButtons() & Qt::LeftButton) {
                event.button_state = MouseButtonState::down;
                left_pressed_ = true;
                if (!release_watch_) {
                    std::weak_ptr<QtTray> weak = weak_from_this();
                    release_watch_ = std::make_unique<ReleaseWatch>([weak](int x, int y) {
                        if (auto self = weak.lock()) self->on_left_release(x, y);
                    });
                    qApp->installEventFilter(release_watch_.get());
                }
            } else {
                event.button_state = MouseButtonState::up;
            }
            if (event.button_state == MouseButtonState::up && attributes_.menu_on_left_click && menu_)
                menu_->popup(where);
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
    report(std::move(event));
}

void QtTray::on_left_release(int x, int y) {
    if (!left_pressed_) return;
    left_pressed_ = false;
    // Released somewhere else: the press was not a click on the icon.
    if (!icon_ || !icon_->geometry().contains(QPoint(x, y))) return;
    TrayIconEvent event;
    event.id = attributes_.id;
    event.kind = TrayIconEvent::Kind::click;
    event.button = MouseButton::left;
    event.button_state = MouseButtonState::up;
    event.x = x;
    event.y = y;
    if (attributes_.menu_on_left_click && menu_) menu_->popup(QPoint(x, y));
    report(std::move(event));
}

void QtTray::report(TrayIconEvent event) {
    auto owner = app_.lock();
    if (!owner) return;
    if (attributes_.on_icon_event) attributes_.on_icon_event(*this, event);
    RunEvent run{RunEventKind::tray_icon_event};
    run.tray = event;
    owner->deliver_run_event(run);
}

}  // namespace tavrel

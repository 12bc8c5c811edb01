// Desktop notifications through the freedesktop notification service on the
// session bus.
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/qt/qt_plugins.h"

namespace tavrel {
namespace {

// A service that announces "body-markup" reads the body as markup; the text
// is to be shown as written, never as links or images.
QString plain_body(const std::string& body, bool markup) {
    QString text = QString::fromStdString(body);
    if (!markup) return text;
    // The ampersand is replaced first, so the entities added for angle brackets are not escaped a
    // second time: "a<b" becomes "a&lt;b", not "a&amp;lt;b".
    text.replace('&', "&amp;");
    text.replace('<', "&lt;");
    text.replace('>', "&gt;");
    return text;
}

// The object is both the plug-in and the notifier it hands to the host, so the host keeps a
// pointer to this plug-in itself.
class NotificationPlugin final : public Plugin, public Notifier {
public:
    std::string name() const override { return "notification"; }

    Result<void> initialize(PluginHost& host) override {
        // The product name from the configuration becomes the application name the service shows;
        // until initialize runs it is empty.
        app_name_ = QString::fromStdString(host.app().context().config.product_name);
        host.provide_notifier(this);
        return {};
    }

    Result<void> show(const std::string& title, const std::string& body) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return make_error("the session bus cannot be reached: " + bus.lastError().message().toStdString());
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                          "/org/freedesktop/Notifications",
                                                          "org.freedesktop.Notifications", "Notify");
        // Notify's arguments in order: application name, replaced id 0 (a new notification), no
        // icon, summary, body, no actions, no hints, and timeout -1, which leaves the duration to
        // the service.
        call << app_name_ << uint(0) << QString() << QString::fromStdString(title)
             << plain_body(body, reads_markup(bus)) << QStringList() << QVariantMap() << int(-1);
        // Blocks the calling thread for up to ten seconds; any reply that is not a plain reply,
        // whether an error or a timeout, becomes the error.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return make_error("the notification service answered " + reply.errorName().toStdString() + ": " +
                              reply.errorMessage().toStdString());
        return {};
    }

private:
    static bool reads_markup(QDBusConnection& bus) {
        const QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                                "/org/freedesktop/Notifications",
                                                                "org.freedesktop.Notifications", "GetCapabilities");
        // The capabilities are asked again on every show, blocking for up to five more seconds.
        const QDBusMessage reply = bus.call(ask, QDBus::Block, 5000);
        // Without a usable answer the service is taken to read markup, so the body is escaped.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return true;
        return reply.arguments().first().toStringList().contains("body-markup");
    }

    QString app_name_;
};

}  // namespace

std::unique_ptr<Plugin> make_qt_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace tavrel

#include "framework/qt/qt_window.h"

#include <chrono>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QUrl>
#include <QTimer>
#include <QWebEnginePage>

#include "framework/qt/qt_app.h"
#include "platform/heap_trim.h"

namespace tavrel {
namespace {

Error gone() { return make_error("the window was destroyed"); }

constexpr std::chrono::milliseconds kStartSettlePause{500};

std::int32_t reason_code(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
        case QWebEnginePage::CrashedTerminationStatus: return 3;
        case QWebEnginePage::KilledTerminationStatus: return 2;
        case QWebEnginePage::AbnormalTerminationStatus: return 0;
        case QWebEnginePage::NormalTerminationStatus: return 7;
    }
    return 7;
}

// The page's address as the page itself shows it: the view can hand back the
// address it was asked to load, "http://host:port" without the "/" path.
// Other schemes are left as they are.
std::string shown_address(QUrl url) {
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (web && !url.host().isEmpty() && url.path().isEmpty()) url.setPath("/");
    return url.toString(QUrl::FullyEncoded).toStdString();
}

class QtNativeWebView final : public NativeWebView {
public:
    QtNativeWebView(QtWindow& window, QWebEngineView* view) : window_(window), view_(view) {}

    std::optional<std::string> url() const override {
        if (!view_) return std::nullopt;
        return shown_address(view_->url());
    }

    Result<void> on_process_failed(std::function<void(const WebViewProcessFailure&)> handler) override {
        if (!view_) return gone();
        QPointer<QWebEngineView> view = view_;
        QObject::connect(view_->page(), &QWebEnginePage::renderProcessTerminated, view_,
                         [view, handler](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                             WebViewProcessFailure failure;
                             failure.kind = 1;
                             failure.reason = reason_code(status);
                             failure.exit_code = code;
                             if (view) failure.source = shown_address(view->url());
                             handler(failure);
                         });
        return {};
    }

    Result<void> on_reload_requested(std::function<void(const std::optional<std::string>&)> handler) override {
        if (!view_) return gone();
        window_.set_reload_handler(std::move(handler));
        return {};
    }

private:
    QtWindow& window_;
    QPointer<QWebEngineView> view_;
};

// After the page's renderer is lost, the view gets a new drawing surface for
// the next page, and now and then the window goes on showing the empty view
// behind it: the page is loaded but never painted. Hiding and showing the
// surface once the next page has loaded makes the window take it up.
// A load that ends because the renderer died ends while the old surface is
// still there (and already hidden); the wait goes on to the next load.
void repaint_after_renderer_loss(WindowWidget* widget) {
    auto lost = std::make_shared<bool>(false);
    QObject::connect(widget->page(), &QWebEnginePage::renderProcessTerminated, widget, [lost] { *lost = true; });
    QObject::connect(widget->page(), &QWebEnginePage::loadFinished, widget, [lost, widget] {
        QWidget* surface = widget->focusProxy();
        if (!*lost || !surface || !surface->isVisible()) return;
        *lost = false;
        surface->hide();
        surface->show();
    });
}

// The window's first page ends the start: what the start allocated and
// freed (the engine's start-up, the App Host's wait, the page's load and
// first frames) goes back to the system instead of staying in the heap for
// the process's life. The engine frees the memory of the page's first
// frames only after the load has finished, hence the pause.
void release_start_memory_after_first_load(WindowWidget* widget) {
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(widget->page(), &QWebEnginePage::loadFinished, widget, [connection] {
        QObject::disconnect(*connection);
        QTimer::singleShot(kStartSettlePause, [] { platform::release_free_heap(); });
    });
}

}  // namespace

bool WindowPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (is_main_frame && type == NavigationTypeLinkClicked && this->url().scheme() == QLatin1String("data")) {
        // Later, from the loop: a load started inside this decision would be
        // taken for the page's own navigation.
        QTimer::singleShot(0, this, [this, url] { setUrl(url); });
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
}

void WindowWidget::closeEvent(QCloseEvent* event) {
    if (filter_ && !filter_()) {
        event->ignore();
        return;
    }
    event->accept();
}

std::shared_ptr<App> QtWindow::app() const { return app_.lock(); }

Result<void> QtWindow::create(const WindowAttributes& attributes) {
    auto app = app_.lock();
    const QUrl url(QString::fromStdString(attributes.url), QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative())
        return make_error("the address \"" + attributes.url + "\" is not a valid absolute URL");

    std::weak_ptr<QtWindow> weak = weak_from_this();
    auto filter = [weak]() -> bool {
        auto self = weak.lock();
        if (!self) return true;
        auto owner = self->app_.lock();
        if (!owner) return true;
        WindowEvent event{WindowEventKind::close_requested};
        owner->deliver_window_event(*self, event);
        if (event.close_prevented) return false;
        // The close goes on: the widget hides now and is torn down once this
        // event has been handled.
        owner->dispatcher().post([weak] {
            if (auto again = weak.lock()) again->finish_destroy();
        });
        return true;
    };
    WindowWidget* widget = app ? app->take_spare_widget() : nullptr;
    if (widget) {
        widget->set_close_filter(std::move(filter));
    } else {
        widget = new WindowWidget(std::move(filter));
        if (app && app->profile()) widget->setPage(new WindowPage(app->profile(), widget));
    }
    widget_ = widget;
    widget->setWindowTitle(QString::fromStdString(attributes.title));
    widget->resize(int(attributes.inner_width), int(attributes.inner_height));
    if (attributes.min_inner_width || attributes.min_inner_height)
        widget->setMinimumSize(int(attributes.min_inner_width.value_or(0)),
                               int(attributes.min_inner_height.value_or(0)));
    if (attributes.devtools) {
        auto* shortcut = new QShortcut(QKeySequence(Qt::Key_F12), widget);
        QObject::connect(shortcut, &QShortcut::activated, widget, [weak] {
            if (auto self = weak.lock()) self->open_devtools();
        });
        QObject::connect(widget->page()->action(QWebEnginePage::InspectElement), &QAction::triggered, widget,
                         [weak] {
                             if (auto self = weak.lock()) self->open_devtools();
                         });
    } else {
        widget->page()->action(QWebEnginePage::InspectElement)->setVisible(false);
    }
    // The web view has no reload keys of its own; these are the ones a
    // browser offers.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)}) {
        auto* shortcut = new QShortcut(keys, widget);
        QObject::connect(shortcut, &QShortcut::activated, widget, [weak] {
            if (auto self = weak.lock()) self->reload_by_user();
        });
    }
    repaint_after_renderer_loss(widget);
    release_start_memory_after_first_load(widget);
    widget->setUrl(url);
    if (attributes.visible) widget->show();
    return {};
}

void QtWindow::open_devtools() {
    if (!widget_) return;
    if (!devtools_) {
        devtools_ = new QWebEngineView();
        devtools_->setAttribute(Qt::WA_DeleteOnClose);
        devtools_->setWindowTitle(widget_->windowTitle() + " (developer tools)");
        widget_->page()->setDevToolsPage(devtools_->page());
        devtools_->resize(1000, 700);
    }
    devtools_->show();
    devtools_->raise();
}

void QtWindow::reload_by_user() {
    if (!widget_ || destroyed_) return;
    if (!reload_handler_) {
        widget_->reload();
        return;
    }
    // A copy: the handler may replace itself while it runs.
    auto handler = reload_handler_;
    handler(shown_address(widget_->url()));
}

Result<void> QtWindow::on_widget(std::function<Result<void>(WindowWidget&)> work) {
    auto app = app_.lock();
    if (!app) return make_error("the application has ended");
    auto self = shared_from_this();
    return app->dispatcher().call<void>([self, work = std::move(work)]() -> Result<void> {
        if (!self->widget_ || self->destroyed_) return gone();
        return work(*self->widget_);
    });
}

Result<bool> QtWindow::ask_widget(std::function<bool(WindowWidget&)> question) {
    auto app = app_.lock();
    if (!app) return make_error("the application has ended");
    auto self = shared_from_this();
    return app->dispatcher().call<bool>([self, question = std::move(question)]() -> Result<bool> {
        if (!self->widget_ || self->destroyed_) return gone();
        return question(*self->widget_);
    });
}

Result<void> QtWindow::show() {
    return on_widget([](WindowWidget& w) -> Result<void> {
        w.show();
        return {};
    });
}

Result<void> QtWindow::hide() {
    return on_widget([](WindowWidget& w) -> Result<void> {
        w.hide();
        return {};
    });
}

Result<void> QtWindow::unminimize() {
    return on_widget([](WindowWidget& w) -> Result<void> {
        w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
        return {};
    });
}

Result<void> QtWindow::set_focus() {
    return on_widget([](WindowWidget& w) -> Result<void> {
        w.raise();
        w.activateWindow();
        return {};
    });
}

Result<void> QtWindow::destroy() {
    auto app = app_.lock();
    if (!app) return make_error("the application has ended");
    auto self = shared_from_this();
    return app->dispatcher().call<void>([self]() -> Result<void> {
        if (!self->widget_ || self->destroyed_) return gone();
        self->finish_destroy();
        return {};
    });
}

void QtWindow::finish_destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    // The handler may hold this window; kept, the two would keep each other.
    reload_handler_ = nullptr;
    if (devtools_) devtools_->close();
    if (widget_) {
        widget_->hide();
        widget_->deleteLater();
    }
    if (auto app = app_.lock()) app->window_destroyed(*this);
}

Result<bool> QtWindow::is_visible() {
    return ask_widget([](WindowWidget& w) { return w.isVisible(); });
}

Result<bool> QtWindow::is_minimized() {
    return ask_widget([](WindowWidget& w) { return w.isMinimized(); });
}

Result<void> QtWindow::request_user_attention(AttentionKind kind) {
    return on_widget([kind](WindowWidget& w) -> Result<void> {
        // Informational: a single cue; critical: until the user turns to it.
        QApplication::alert(&w, kind == AttentionKind::informational ? 3000 : 0);
        return {};
    });
}

Result<void> QtWindow::navigate(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative())
        return make_error("the address \"" + address + "\" is not a valid absolute URL");
    return on_widget([url](WindowWidget& w) -> Result<void> {
        w.setUrl(url);
        return {};
    });
}

Result<void> QtWindow::reload() {
    return on_widget([](WindowWidget& w) -> Result<void> {
        w.reload();
        return {};
    });
}

Result<void> QtWindow::load_html(const std::string& html) {
    const QString page = QString::fromStdString(html);
    return on_widget([page](WindowWidget& w) -> Result<void> {
        w.setHtml(page);
        return {};
    });
}

Result<void> QtWindow::with_webview(std::function<void(NativeWebView&)> body) {
    auto app = app_.lock();
    if (!app) return make_error("the application has ended");
    auto self = shared_from_this();
    auto work = [self, body = std::move(body)] {
        if (!self->widget_ || self->destroyed_) return;
        QtNativeWebView view(*self, self->widget_);
        body(view);
    };
    if (app->dispatcher().on_loop_thread()) {
        if (!widget_ || destroyed_) return gone();
        work();
        return {};
    }
    if (app->dispatcher().ended()) return make_error("the application has ended");
    app->dispatcher().post(std::move(work));
    return {};
}

}  // namespace tavrel

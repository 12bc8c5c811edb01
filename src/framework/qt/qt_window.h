#pragma once
// A web-view window: a top-level Qt WebEngine view known by its label.

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/window.h"

class QCloseEvent;

namespace tavrel {

class QtApp;

// The page of a window. A page made from HTML (load_html) has no origin of
// its own, so a link on it reaches the server as a cross-site request, which
// a server may refuse; such a link is loaded as if its address were typed.
class WindowPage final : public QWebEnginePage {
public:
    WindowPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

class WindowWidget final : public QWebEngineView {
public:
    using CloseFilter = std::function<bool()>;  // true: the close goes on
    explicit WindowWidget(CloseFilter filter) : filter_(std::move(filter)) {}
    void set_close_filter(CloseFilter filter) { filter_ = std::move(filter); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CloseFilter filter_;
};

class QtWindow final : public WebViewWindow, public std::enable_shared_from_this<QtWindow> {
public:
    QtWindow(std::weak_ptr<QtApp> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

    // On the loop thread: creates the widget from the attributes.
    Result<void> create(const WindowAttributes& attributes);

    const std::string& label() const override { return label_; }
    std::shared_ptr<App> app() const override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<void> request_user_attention(AttentionKind kind) override;
    Result<void> navigate(const std::string& url) override;
    Result<void> reload() override;
    Result<void> load_html(const std::string& html) override;
    Result<void> with_webview(std::function<void(NativeWebView&)> body) override;

    // On the loop thread: closes the widget and raises the destroyed event.
    void finish_destroy();

    using ReloadHandler = std::function<void(const std::optional<std::string>& shown)>;
    // On the loop thread: F5 and Ctrl+R go to this handler instead of the
    // web view's own reload.
    void set_reload_handler(ReloadHandler handler) { reload_handler_ = std::move(handler); }

private:
    Result<void> on_widget(std::function<Result<void>(WindowWidget&)> work);
    Result<bool> ask_widget(std::function<bool(WindowWidget&)> question);
    void open_devtools();
    void reload_by_user();

    std::weak_ptr<QtApp> app_;
    std::string label_;
    QPointer<WindowWidget> widget_;
    QPointer<QWebEngineView> devtools_;
    bool destroyed_ = false;
    ReloadHandler reload_handler_;
};

}  // namespace tavrel

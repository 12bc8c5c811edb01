/*
 * Stands in for the Qt application in handler tests. FakeApp owns FakeWindow and FakeTray records
 * by shared_ptr, and they point back through weak_ptr. Each call appends to the app's journal
 * under a recursive mutex. A test makes an operation fail by putting its name in a `failing` set.
 * Windows route their operations through fail, which journals "op:label" and returns an error when
 * op is listed. act applies the change and bumps `changes` only after fail passes. FakeApp::create
 * is the only way to make an app, since weak() needs the shared_ptr that create returns.
 */
#pragma once
// An application without Qt for tests of the program's handlers: windows and
// tray icons are records, every call is written to a journal, and each
// operation can be made to fail.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"

namespace tavrel {

class FakeApp;

// State is held in public fields that tests set and read directly, without the app's lock.
class FakeWindow final : public WebViewWindow {
public:
    FakeWindow(std::weak_ptr<FakeApp> app, WindowAttributes attributes)
        : app_(std::move(app)), attributes_(std::move(attributes)) {}

    const std::string& label() const override { return attributes_.label; }
    std::shared_ptr<App> app() const override;
    Result<void> show() override { return act("show", [this] { visible = true; }); }
    Result<void> hide() override { return act("hide", [this] { visible = false; }); }
    Result<void> unminimize() override { return act("unminimize", [this] { minimized = false; }); }
    Result<void> set_focus() override { return act("set_focus", [] {}); }
    Result<void> destroy() override;
    // Queries go through fail but, unlike act, never bump `changes`.
    Result<bool> is_visible() override {
        if (auto failed = fail("is_visible")) return *failed;
        return visible;
    }
    Result<bool> is_minimized() override {
        if (auto failed = fail("is_minimized")) return *failed;
        return minimized;
    }
    Result<void> request_user_attention(AttentionKind kind) override {
        // The journal entry and the failure key are the full "attention:informational" or
        // "attention:critical" name.
        return act(kind == AttentionKind::informational ? "attention:informational" : "attention:critical", [] {});
    }
    Result<void> navigate(const std::string& url) override {
        // The URL is part of the operation name, so the failure key is "navigate:" followed by
        // that exact URL.
        return act("navigate:" + url, [this, url] { current_url = url; });
    }
    Result<void> reload() override { return act("reload", [] {}); }
    Result<void> load_html(const std::string& html) override {
        // The URL becomes "data:text/html" as well, so the native view's url() is set after a page
        // load.
        return act("load_html", [this, html] {
            shown_html = html;
            current_url = "data:text/html";
        });
    }
    Result<void> with_webview(std::function<void(NativeWebView&)> body) override;

    const WindowAttributes& attributes() const { return attributes_; }

    bool visible = true;
    bool minimized = false;
    bool destroyed = false;
    std::string current_url;
    std::set<std::string> failing;  // operation names that fail
    // These handlers are filled through with_webview; the fake never calls them itself, so a test
    // does.
    std::vector<std::function<void(const WebViewProcessFailure&)>> failure_handlers;
    std::vector<std::function<void(const std::optional<std::string>&)>> reload_handlers;
    std::string shown_html;  // the last page given to load_html
    // Counts changes made; a test on another thread waits on it to see them.
    std::atomic<unsigned> changes{0};

private:
    std::optional<Error> fail(const std::string& op);
    Result<void> act(const std::string& op, std::function<void()> change);

    // Weak, so the app's map of windows and the windows' links back do not keep each other alive.
    std::weak_ptr<FakeApp> app_;
    WindowAttributes attributes_;
};

class FakeTray final : public TrayIcon {
public:
    FakeTray(std::weak_ptr<FakeApp> app, TrayAttributes attributes)
        : app_(std::move(app)), attributes(std::move(attributes)) {}
    const std::string& id() const override { return attributes.id; }
    std::shared_ptr<App> app() const override;
    // Tests hide the icon by clearing in_notification_area.
    bool shown() const override { return in_notification_area; }

    std::weak_ptr<FakeApp> app_;
    TrayAttributes attributes;
    bool in_notification_area = true;
};

class FakeNotifier final : public Notifier {
public:
    // The call is recorded before the failure check, so failed notifications appear in `shown`
    // too.
    Result<void> show(const std::string& title, const std::string& body) override {
        shown.emplace_back(title, body);
        if (failure) return make_error(*failure);
        return {};
    }
    std::vector<std::pair<std::string, std::string>> shown;
    std::optional<std::string> failure;
};

class FakeApp final : public App {
public:
    // The constructor is private, so every FakeApp lives in a shared_ptr, which weak() needs.
    static std::shared_ptr<FakeApp> create(AppContext context = {}) {
        return std::shared_ptr<FakeApp>(new FakeApp(std::move(context)));
    }

    const AppContext& context() const override { return context_; }
    ManagedState& state() override { return state_; }
    Result<std::filesystem::path> resource_dir() const override {
        if (resource_folder) return *resource_folder;
        return make_error("no resource folder");
    }

    void start_web_engine() override { record("start_web_engine"); }
    // Runs the work at once on the calling thread.
    void run_while_engine_starts(std::function<void()> work) override {
        record("run_while_engine_starts");
        work();
    }
    // The journal entry is written before either check, so refused builds are journaled too. A
    // second window with the same label is refused.
    Result<WindowRef> build_window(const WindowAttributes& attributes) override {
        std::lock_guard guard(lock_);
        journal.push_back("build_window:" + attributes.label);
        if (failing.count("build_window")) return make_error("the window cannot be built");
        if (windows.count(attributes.label)) return make_error("a window with this label exists");
        auto window = std::make_shared<FakeWindow>(weak(), attributes);
        windows[attributes.label] = window;
        return WindowRef(window);
    }
    std::optional<WindowRef> get_webview_window(std::string_view label) override {
        std::lock_guard guard(lock_);
        auto found = windows.find(std::string(label));
        if (found == windows.end()) return std::nullopt;
        return WindowRef(found->second);
    }
    std::optional<RgbaImage> default_window_icon() const override { return context_.default_window_icon; }
    // The failure key includes the item id. Neither menu call locks or writes to the journal.
    Result<MenuItem> make_menu_item(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator) override {
        if (failing.count("make_menu_item:" + id)) return make_error("the menu item cannot be made");
        return MenuItem{std::move(id), std::move(label), enabled, std::move(accelerator)};
    }
    Result<Menu> make_menu(std::vector<MenuItem> items) override {
        if (failing.count("make_menu")) return make_error("the menu cannot be made");
        return Menu{std::move(items)};
    }
    // Unlike windows, trays are never refused as duplicates; each build adds one.
    Result<TrayRef> build_tray(TrayAttributes attributes) override {
        std::lock_guard guard(lock_);
        journal.push_back("build_tray:" + attributes.id);
        if (failing.count("build_tray")) return make_error("no system tray is available");
        auto tray = std::make_shared<FakeTray>(weak(), std::move(attributes));
        trays.push_back(tray);
        return TrayRef(tray);
    }
    std::vector<TrayRef> tray_icons() override {
        std::lock_guard guard(lock_);
        return {trays.begin(), trays.end()};
    }
    Notifier* notifier() override { return &fake_notifier; }
    const UpdaterConfig* updater_config() const override { return updater ? &*updater : nullptr; }
    Result<std::unique_ptr<UpdaterBuilder>> updater_builder() override {
        if (!make_builder) return make_error("the updater plug-in is not registered");
        return make_builder();
    }
    // Records the code instead of ending; repeated calls all append.
    void exit(int code) override {
        std::lock_guard guard(lock_);
        exit_codes.push_back(code);
        journal.push_back("exit:" + std::to_string(code));
    }
    [[noreturn]] void restart() override { throw RestartRequested{}; }
    // Stores the work without running it; the test runs `tasks` when it chooses.
    Result<void> spawn_task(std::function<void()> work) override {
        std::lock_guard guard(lock_);
        tasks.push_back(std::move(work));
        return {};
    }

    // Thrown by restart() so a test can see it without ending the process.
    struct RestartRequested {};

    // Called by FakeWindow::destroy. Erasing the label drops the app's shared_ptr and frees the
    // label for a new build_window.
    void destroyed(const std::string& label) {
        std::lock_guard guard(lock_);
        windows.erase(label);
        journal.push_back("destroyed:" + label);
    }
    void record(std::string entry) {
        std::lock_guard guard(lock_);
        journal.push_back(std::move(entry));
    }

    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<std::shared_ptr<FakeTray>> trays;
    std::vector<std::string> journal;
    std::vector<int> exit_codes;
    std::vector<std::function<void()>> tasks;
    std::set<std::string> failing;
    std::optional<std::filesystem::path> resource_folder;
    std::optional<UpdaterConfig> updater;
    std::function<Result<std::unique_ptr<UpdaterBuilder>>()> make_builder;
    FakeNotifier fake_notifier;

private:
    explicit FakeApp(AppContext context) : context_(std::move(context)) {}
    std::weak_ptr<FakeApp> weak() { return std::static_pointer_cast<FakeApp>(shared_from_this()); }

    AppContext context_;
    ManagedState state_;
    // Recursive, so a method that holds the lock can call one that takes it again on the same
    // thread.
    std::recursive_mutex lock_;
};

// Empty once the FakeApp has been freed.
inline std::shared_ptr<App> FakeWindow::app() const { return app_.lock(); }
inline std::shared_ptr<App> FakeTray::app() const { return app_.lock(); }

// Journals the attempt as "op:label" before checking `failing`, so failed calls are journaled too.
// It does nothing when the app is gone.
inline std::optional<Error> FakeWindow::fail(const std::string& op) {
    if (auto app = app_.lock()) app->record(op + ":" + attributes_.label);
    if (failing.count(op)) return make_error(op + " failed");
    return std::nullopt;
}

// On failure the change does not run and the counter stays the same; on success the release
// increment publishes the change to a waiting thread.
inline Result<void> FakeWindow::act(const std::string& op, std::function<void()> change) {
    if (auto failed = fail(op)) return *failed;
    change();
    changes.fetch_add(1, std::memory_order_release);
    return {};
}

// A successful destroy journals "destroy:label" and then "destroyed:label".
inline Result<void> FakeWindow::destroy() {
    if (auto failed = fail("destroy")) return *failed;
    destroyed = true;
    if (auto app = app_.lock()) app->destroyed(attributes_.label);
    return {};
}

namespace fake_detail {
// Holds a reference to the window, so it must not outlive the with_webview call that makes it.
class FakeNativeWebView final : public NativeWebView {
public:
    explicit FakeNativeWebView(FakeWindow& window) : window_(window) {}
    // An empty current_url means no page, reported as nothing.
    std::optional<std::string> url() const override {
        if (window_.current_url.empty()) return std::nullopt;
        return window_.current_url;
    }
    Result<void> on_process_failed(std::function<void(const WebViewProcessFailure&)> handler) override {
        window_.failure_handlers.push_back(std::move(handler));
        return {};
    }
    Result<void> on_reload_requested(std::function<void(const std::optional<std::string>&)> handler) override {
        window_.reload_handlers.push_back(std::move(handler));
        return {};
    }

private:
    FakeWindow& window_;
};
}  // namespace fake_detail

// The body runs synchronously on the caller's thread, before with_webview returns.
inline Result<void> FakeWindow::with_webview(std::function<void(NativeWebView&)> body) {
    if (auto failed = fail("with_webview")) return *failed;
    fake_detail::FakeNativeWebView view(*this);
    body(view);
    return {};
}

}  // namespace tavrel

/*
 * Adapts an application handle, possibly still being built, to the BridgeApp and BridgeWindow
 * interfaces. RunningApp holds a shared future, and each method first waits on it through app().
 * When the built handle is empty, the method refuses or returns an empty value; otherwise it
 * forwards to the application. The handle overload wraps an already built handle in a ready
 * future, so both paths share one class.
 */
#include "main/bridge_app.h"

#include <chrono>
#include <exception>
#include <thread>

#include "main/main_window.h"

namespace tavrel {

namespace {

class BridgeMainWindow final : public BridgeWindow {
public:
    explicit BridgeMainWindow(WindowRef window) : window_(std::move(window)) {}
    Result<bool> is_visible() override { return window_->is_visible(); }
    Result<bool> is_minimized() override { return window_->is_minimized(); }
    Result<void> request_attention() override {
        return window_->request_user_attention(AttentionKind::informational);
    }

private:
    WindowRef window_;
};

constexpr const char* kNotBuilt = "the application could not be built";

class RunningApp final : public BridgeApp {
public:
    explicit RunningApp(std::shared_future<AppHandle> app) : app_(std::move(app)) {}

    Result<std::unique_ptr<UpdaterBuilder>> updater_builder() override {
        if (!app()) return make_error(kNotBuilt);
        return app()->updater_builder();
    }
    std::string package_version() const override {
        return app() ? app()->context().package.version.text() : std::string();
    }
    std::shared_ptr<BridgeWindow> main_window() override {
        if (!app()) return nullptr;
        // A missing main window gives a null pointer rather than an error.
        auto window = tavrel::main_window(*app());
        if (!window) return nullptr;
        return std::make_shared<BridgeMainWindow>(std::move(*window));
    }
    Result<void> notify(const std::string& title, const std::string& body) override {
        if (!app()) return make_error(kNotBuilt);
        Notifier* notifier = app()->notifier();
        if (notifier == nullptr) return make_error("the notification plug-in is not registered");
        return notifier->show(title, body);
    }
    void exit(int code) override {
        if (app()) app()->exit(code);
    }
    [[noreturn]] void restart() override {
        if (app()) {
            app()->restart();
            // Reached only if the application's restart returns.
            std::terminate();  // the application's restart never returns
        }
        // A build that failed ends the process.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    Result<void> spawn_task(std::function<void()> work) override {
        if (!app()) return make_error(kNotBuilt);
        return app()->spawn_task(std::move(work));
    }

private:
    // Waits until the build has ended.
    const AppHandle& app() const { return app_.get(); }

    std::shared_future<AppHandle> app_;
};

}  // namespace

std::shared_ptr<BridgeApp> make_bridge_app(std::shared_future<AppHandle> app) {
    return std::make_shared<RunningApp>(std::move(app));
}

std::shared_ptr<BridgeApp> make_bridge_app(AppHandle app) {
    std::promise<AppHandle> built;
    // The promise is filled before its future is taken, so the shared future is ready at once and
    // app() never blocks.
    built.set_value(std::move(app));
    return make_bridge_app(built.get_future().share());
}

}  // namespace tavrel

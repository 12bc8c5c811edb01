#include "main/bridge_app.h"

#include <exception>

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

class RunningApp final : public BridgeApp {
public:
    explicit RunningApp(AppHandle app) : app_(std::move(app)) {}

    Result<std::unique_ptr<UpdaterBuilder>> updater_builder() override { return app_->updater_builder(); }
    std::string package_version() const override { return app_->context().package.version.text(); }
    std::shared_ptr<BridgeWindow> main_window() override {
        auto window = tavrel::main_window(*app_);
        if (!window) return nullptr;
        return std::make_shared<BridgeMainWindow>(std::move(*window));
    }
    Result<void> notify(const std::string& title, const std::string& body) override {
        Notifier* notifier = app_->notifier();
        if (notifier == nullptr) return make_error("the notification plug-in is not registered");
        return notifier->show(title, body);
    }
    void exit(int code) override { app_->exit(code); }
    [[noreturn]] void restart() override {
        app_->restart();
        std::terminate();  // the application's restart never returns
    }
    Result<void> spawn_task(std::function<void()> work) override { return app_->spawn_task(std::move(work)); }

private:
    AppHandle app_;
};

}  // namespace

std::shared_ptr<BridgeApp> make_bridge_app(AppHandle app) { return std::make_shared<RunningApp>(std::move(app)); }

}  // namespace tavrel

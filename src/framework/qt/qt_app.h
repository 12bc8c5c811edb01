#pragma once
// The Qt implementation of the application: owns the Qt application, the
// windows by label, the tray icons and the plug-ins, and delivers events.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "framework/app.h"
#include "framework/app_builder.h"
#include "framework/qt/loop_dispatcher.h"

class QApplication;
class QWebEnginePage;
class QWebEngineProfile;
struct xcb_connection_t;

namespace tavrel {

class QtWindow;
class QtTray;
class WindowWidget;

class QtApp final : public App, public PluginHost {
public:
    QtApp(AppContext context, AppSettings settings, std::shared_ptr<ManagedState> state, SetupHook setup,
          WindowEventHandler window_handler);
    ~QtApp() override;

    // Creates the Qt application and initialises the plug-ins in order.
    Result<void> build(std::vector<std::unique_ptr<Plugin>> plugins);
    [[noreturn]] void run(RunEventHandler on_run_event);

    // App
    const AppContext& context() const override { return context_; }
    ManagedState& state() override { return *state_; }
    Result<std::filesystem::path> resource_dir() const override;
    void start_web_engine() override;
    void run_while_engine_starts(std::function<void()> work) override;
    Result<WindowRef> build_window(const WindowAttributes& attributes) override;
    std::optional<WindowRef> get_webview_window(std::string_view label) override;
    std::optional<RgbaImage> default_window_icon() const override { return context_.default_window_icon; }
    Result<MenuItem> make_menu_item(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator) override;
    Result<Menu> make_menu(std::vector<MenuItem> items) override;
    Result<TrayRef> build_tray(TrayAttributes attributes) override;
    std::vector<TrayRef> tray_icons() override;
    Notifier* notifier() override { return notifier_; }
    const UpdaterConfig* updater_config() const override {
        return updater_config_ ? &*updater_config_ : nullptr;
    }
    void exit(int code) override;
    [[noreturn]] void restart() override;
    Result<std::unique_ptr<UpdaterBuilder>> updater_builder() override;
    Result<void> spawn_task(std::function<void()> work) override;

    // PluginHost
    App& app() override { return *this; }
    void post_to_loop(std::function<void()> work) override { dispatcher_->post(std::move(work)); }
    void at_end(std::function<void()> work) override;
    void provide_notifier(Notifier* notifier) override { notifier_ = notifier; }
    void provide_updater_config(UpdaterConfig config) override { updater_config_ = std::move(config); }
    std::unique_ptr<Plugin> make_backend_plugin(const std::string& name) override;
    [[noreturn]] void end_process(int code) override;

    // For windows and trays, on the loop thread.
    LoopDispatcher& dispatcher() { return *dispatcher_; }
    // Made by start_web_engine or at the first window: creating it starts the
    // web engine.
    QWebEngineProfile* profile();
    // The web view start_web_engine made ahead of the first window, if any;
    // the caller owns it.
    WindowWidget* take_spare_widget();
    void deliver_window_event(QtWindow& window, WindowEvent& event);
    void window_destroyed(QtWindow& window);
    void deliver_run_event(RunEvent& event);
    // A library ended the running application through the C library's exit
    // with `code`: the App Host is stopped in order and the process ends,
    // with the session end's code 0 when the display went away.
    [[noreturn]] void toolkit_ended(int code);

    // How long a restart waits for the job's processes to end before the
    // new image starts.
    static constexpr std::chrono::milliseconds kRestartStopLimit{5000};

private:
    void watch_session_end();
    // What start_web_engine asked for, at the loop's next turn.
    void begin_engine_start();
    // `count`: how many session-end signals arrived since the last call.
    void session_ended(int count);
    void begin_exit(std::optional<int> code);
    // After the loop: the exit event, the end work, then the process goes
    // (or starts again when a restart was asked for).
    [[noreturn]] void leave(int code);
    void run_end_work();
    void tear_down();

    AppContext context_;
    AppSettings settings_;
    // Qt keeps references to argc and argv for the life of the application.
    int argc_ = 1;
    std::string program_;
    char* argv_[2] = {nullptr, nullptr};
    std::shared_ptr<ManagedState> state_;
    SetupHook setup_;
    WindowEventHandler window_handler_;
    RunEventHandler run_handler_;
    std::vector<std::unique_ptr<Plugin>> plugins_;

    std::unique_ptr<QApplication> qapp_;
    std::unique_ptr<LoopDispatcher> dispatcher_;
    QWebEngineProfile* profile_ = nullptr;
    // Qt's own display connection on X11, whose state tells a display that
    // went away.
    xcb_connection_t* x11_connection_ = nullptr;
    QPointer<WindowWidget> spare_widget_;
    // A page of the engine's own that start_web_engine loads, so every part
    // of the engine has started once; it goes once loaded.
    QPointer<QWebEnginePage> warm_page_;

    std::mutex lock_;  // guards windows_ and trays_, read from other threads
    std::map<std::string, std::shared_ptr<QtWindow>, std::less<>> windows_;
    std::vector<std::shared_ptr<QtTray>> trays_;

    std::vector<std::function<void()>> end_work_;
    Notifier* notifier_ = nullptr;
    std::optional<UpdaterConfig> updater_config_;
    bool setup_done_ = false;
    bool engine_starting_ = false;
    bool engine_start_asked_ = false;
    // The work run_while_engine_starts runs beside the engine has ended.
    std::atomic<bool> beside_work_done_{false};
    bool exiting_ = false;
    std::atomic<bool> exit_begun_{false};
    std::atomic<int> session_signals_{0};
    // Set once the setup has returned: from then on a session-end signal
    // takes the exit road instead of ending the process at once.
    std::atomic<bool> started_{false};
    bool restart_requested_ = false;
    bool suspended_ = false;
    int exit_code_ = 0;
};

}  // namespace tavrel

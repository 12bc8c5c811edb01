#include "framework/qt/qt_app.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <thread>

#include <cstdio>
#include <cstdlib>

#include "framework/message_output.h"
#include "framework/session_end.h"
#include "framework/qt/asset_scheme.h"
#include "framework/qt/engine_sandbox.h"
#include "framework/qt/qt_plugins.h"
#include "framework/qt/qt_tray.h"
#include "framework/qt/qt_window.h"
#include "platform/env.h"
#include "platform/fail_fast.h"
#include "platform/job.h"
#include "platform/path_text.h"
#include "platform/self_process.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

Result<void> web_engine_can_start();

std::mutex g_session_lock;
std::weak_ptr<QtApp> g_session_app;

std::shared_ptr<QtApp> session_app() {
    std::lock_guard guard(g_session_lock);
    return g_session_app.lock();
}

void on_toolkit_exit(int code) {
    if (auto app = session_app()) app->toolkit_ended(code);
}

}  // namespace

QtApp::QtApp(AppContext context, AppSettings settings, std::shared_ptr<ManagedState> state, SetupHook setup,
             WindowEventHandler window_handler)
    : context_(std::move(context)),
      settings_(std::move(settings)),
      program_(settings_.program_name),
      state_(std::move(state)),
      setup_(std::move(setup)),
      window_handler_(std::move(window_handler)) {}

QtApp::~QtApp() { tear_down(); }

Result<void> QtApp::build(std::vector<std::unique_ptr<Plugin>> plugins) {
    {
        std::lock_guard guard(g_session_lock);
        g_session_app = std::static_pointer_cast<QtApp>(shared_from_this());
    }
    watch_session_end();
    // Recorded for a restart while the path still names this program.
    (void)platform::own_executable();
    install_message_output();

    // Web views share one GL context; Qt WebEngine asks for it before the
    // application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setApplicationName(QString::fromStdString(context_.config.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(context_.package.version.text()));
    register_asset_scheme(settings_.asset_scheme);
    argv_[0] = program_.data();
    qapp_ = std::make_unique<QApplication>(argc_, argv_);
    // The application ends by its exit road only (see window_destroyed).
    qapp_->setQuitOnLastWindowClosed(false);
    dispatcher_ = std::make_unique<LoopDispatcher>();
    if (auto* x11 = qapp_->nativeInterface<QNativeInterface::QX11Application>()) x11_connection_ = x11->connection();

    if (const auto& icon = context_.default_window_icon; icon && icon->width > 0) {
        const QImage view(icon->rgba.data(), int(icon->width), int(icon->height), int(icon->width) * 4,
                          QImage::Format_RGBA8888);
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(view.copy())));
    }

    plugins_ = std::move(plugins);
    for (auto& plugin : plugins_) {
        if (auto ready = plugin->initialize(*this); !ready) {
            tear_down();
            return make_error("the " + plugin->name() + " plug-in could not start: " + ready.error());
        }
    }

    return {};
}

void QtApp::watch_session_end() {
    // The watch itself began with the build; from now on a signal is this
    // application's to handle.
    on_session_end([](int count) {
        if (auto app = session_app()) app->session_ended(count);
    });
}

void QtApp::session_ended(int count) {
    // A second signal ends the process at once, as a second Ctrl+C does: the
    // exit road asked for by the first may be held where it cannot go on (a
    // display that stopped answering), and the user asks to end it now.
    // Ending the process ends the job, the App Host's tree with it.
    if (session_signals_.fetch_add(count) + count >= 2) platform::exit_process(0);
    if (exit_begun_.load()) return;  // the exit road is already running
    if (!started_.load()) {
        // The start holds the loop thread (the App Host's health wait, the
        // first window) and there is no page yet: end here. Ending the
        // process ends the job, the App Host with it.
        platform::exit_process(0);
    }
    // Once the application runs, the exit road is the loop's however long
    // the loop takes to come to it (a long paint, a loaded machine): the App
    // Host gets its shutdown request and the time to say its last words.
    if (dispatcher_ && !dispatcher_->ended()) dispatcher_->post([this] { begin_exit(0); });
}

QWebEngineProfile* QtApp::profile() {
    if (profile_ == nullptr && qapp_) {
        // A persistent profile of our own, so the page keeps its storage
        // between runs in the folder the program chose.
        if (settings_.web_data_dir.empty()) {
            profile_ = new QWebEngineProfile(qapp_.get());
        } else {
            profile_ = new QWebEngineProfile(QString::fromStdString(context_.config.product_name), qapp_.get());
            const QString web_data = QString::fromStdString(platform::path_to_utf8(settings_.web_data_dir));
            profile_->setPersistentStoragePath(web_data + "/storage");
            profile_->setCachePath(web_data + "/cache");
        }
        profile_->installUrlSchemeHandler(QByteArray::fromStdString(settings_.asset_scheme),
                                          new AssetSchemeHandler(context_.assets, profile_));
    }
    return profile_;
}

void QtApp::start_web_engine() {
    if (!dispatcher_ || !dispatcher_->on_loop_thread() || engine_start_asked_ || exiting_) return;
    // An engine that cannot start is left to the first window, which says why.
    if (!web_engine_can_start()) return;
    engine_start_asked_ = true;
    // At the loop's next turn: the caller first starts what is to run beside
    // the engine's start (the App Host's health wait), which then costs the
    // start no time of its own.
    QTimer::singleShot(0, qapp_.get(), [this] { begin_engine_start(); });
}

void QtApp::begin_engine_start() {
    if (spare_widget_ || exiting_) return;
    {
        std::lock_guard guard(lock_);
        if (!windows_.empty()) return;
    }
    if (profile() == nullptr) return;
    // A web view and its page made now but shown only as the first window.
    auto* widget = new WindowWidget(nullptr);
    widget->setPage(new WindowPage(profile_, widget));
    spare_widget_ = widget;

    // The engine does its start-up work on this thread whenever the loop
    // turns: a blank page of its own makes every part of it start once. That
    // page goes, so the window's history starts with the window's page. When
    // what the program waited for beside the engine's start has ended
    // meanwhile, the first window comes next, and the blank page would only
    // hold it up.
    if (beside_work_done_.load()) return;
    warm_page_ = new QWebEnginePage(profile_, profile_);
    QObject::connect(warm_page_.data(), &QWebEnginePage::loadFinished, warm_page_.data(), &QObject::deleteLater);
    warm_page_->setUrl(QUrl(QStringLiteral("about:blank")));
}

void QtApp::run_while_engine_starts(std::function<void()> work) {
    if (!dispatcher_ || !dispatcher_->on_loop_thread()) {
        work();
        return;
    }
    QEventLoop turning;
    beside_work_done_.store(false);
    std::thread worker([this, &turning, &work] {
        work();
        beside_work_done_.store(true);
        QMetaObject::invokeMethod(&turning, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Input and sockets (a second copy, the session's end) wait as they
    // would during setup.
    engine_starting_ = true;
    turning.exec(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
    engine_starting_ = false;
    worker.join();
}

WindowWidget* QtApp::take_spare_widget() {
    WindowWidget* widget = spare_widget_.data();
    spare_widget_.clear();
    return widget;
}

void QtApp::tear_down() {
    {
        std::lock_guard guard(lock_);
        windows_.clear();
    }
    if (dispatcher_) dispatcher_->mark_ended();
    trays_.clear();
    if (qapp_) {
        // Pages must go before their profile, and both before the application.
        QList<QPointer<QWidget>> widgets;
        for (QWidget* widget : QApplication::topLevelWidgets()) widgets.append(widget);
        for (auto& widget : widgets) delete widget.data();
        delete warm_page_.data();
        delete profile_;
        profile_ = nullptr;
    }
    qapp_.reset();
}

void QtApp::run(RunEventHandler on_run_event) {
    run_handler_ = std::move(on_run_event);

    QObject::connect(qapp_.get(), &QGuiApplication::applicationStateChanged, qapp_.get(),
                     [this](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationSuspended) suspended_ = true;
                         if (state == Qt::ApplicationActive && suspended_) {
                             suspended_ = false;
                             RunEvent event{RunEventKind::resumed};
                             deliver_run_event(event);
                         }
                     });
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     qapp_.get(), [this] {
                         if (!setup_done_ || exiting_ || engine_starting_) return;
                         RunEvent event{RunEventKind::main_events_cleared};
                         deliver_run_event(event);
                     });

    QTimer::singleShot(0, qapp_.get(), [this] {
        if (setup_done_) return;
        setup_done_ = true;
        if (setup_) {
            // The setup may let the loop run while the web engine starts; the
            // program's queued work waits until the setup has returned.
            dispatcher_->hold();
            auto ready = setup_(*this);
            dispatcher_->release();
            if (!ready) {
                print_error_line("the application setup failed: " + ready.error());
                begin_exit(1);
                return;
            }
        }
        started_.store(true);
        // From here a library's exit (Qt's when its display goes) ends a
        // running application, no longer a start.
        platform::on_foreign_exit(on_toolkit_exit);
        RunEvent event{RunEventKind::ready};
        deliver_run_event(event);
    });

    leave(qapp_->exec());
}

void QtApp::leave(int code) {
    exit_code_ = code;
    dispatcher_->mark_ended();
    RunEvent event{RunEventKind::exit};
    event.code = code;
    deliver_run_event(event);
    run_end_work();
    if (restart_requested_) {
        // The path recorded at start: the file may have been replaced since
        // (an update), and the running image then no longer names it.
        auto executable = platform::own_executable();
        auto args = platform::own_arguments();
        tear_down();
        std::string failure;
        if (!executable) {
            failure = executable.error();
        } else if (!args) {
            failure = args.error();
        } else {
            // What the job started would otherwise outlive the old image
            // unseen by the new one.
            (void)platform::end_job_processes(kRestartStopLimit);
            std::fflush(nullptr);
            failure = platform::replace_process(*executable, *args).text;
        }
        const std::string line = "the application could not start again: " + failure;
        print_error_line(line);
        if (settings_.on_restart_failure) settings_.on_restart_failure(line);
        platform::exit_process(1);
    }
    tear_down();
    platform::exit_process(code);
}

void QtApp::toolkit_ended(int code) {
    // Qt is past use here (its display is gone, or it is inside its own
    // exit), so the exit road runs without it, on whichever thread called
    // exit, and the process ends before exit goes on. Qt checks this same
    // state before it ends the process for a broken display.
    const bool display_gone = x11_connection_ != nullptr && xcb_connection_has_error(x11_connection_) != 0;
    const bool begun = exit_begun_.exchange(true);
    const int end_code = begun ? exit_code_ : display_gone ? 0 : code;
    if (settings_.on_toolkit_end) {
        settings_.on_toolkit_end(display_gone
                                     ? "the display went away (its connection broke): Tavrel ends as at the end "
                                       "of the session"
                                     : "the window toolkit or its web engine ended the program with exit code " +
                                           std::to_string(code));
    }
    dispatcher_->mark_ended();
    if (!begun) {
        RunEvent request{RunEventKind::exit_requested};
        request.code = end_code;
        deliver_run_event(request);
    }
    RunEvent event{RunEventKind::exit};
    event.code = end_code;
    deliver_run_event(event);
    platform::exit_process(end_code);
}

void QtApp::run_end_work() {
    auto work = std::move(end_work_);
    end_work_.clear();
    for (auto& step : work) step();
}

void QtApp::at_end(std::function<void()> work) { end_work_.push_back(std::move(work)); }

std::unique_ptr<Plugin> QtApp::make_backend_plugin(const std::string& name) {
    if (name == "shell") return make_qt_shell_plugin();
    if (name == "notification") return make_qt_notification_plugin();
    return nullptr;
}

void QtApp::end_process(int code) {
    run_end_work();
    tear_down();
    platform::exit_process(code);
}

void QtApp::begin_exit(std::optional<int> code) {
    if (exiting_) return;
    // Set before the handlers run: they may stop the App Host in order,
    // which a session-end signal must then not cut short.
    const bool begun_before = exit_begun_.exchange(true);
    RunEvent request{RunEventKind::exit_requested};
    request.code = code;
    deliver_run_event(request);
    if (request.exit_prevented && !code) {
        exit_begun_.store(begun_before);
        return;
    }
    exiting_ = true;
    exit_code_ = code.value_or(0);

    std::vector<std::shared_ptr<QtWindow>> open;
    {
        std::lock_guard guard(lock_);
        for (auto& [label, window] : windows_) open.push_back(window);
    }
    for (auto& window : open) window->finish_destroy();
    qapp_->exit(exit_code_);
}

void QtApp::exit(int code) {
    if (!dispatcher_ || dispatcher_->ended()) return;
    dispatcher_->post([this, code] { begin_exit(code); });
}

void QtApp::restart() {
    if (dispatcher_ && dispatcher_->on_loop_thread()) {
        restart_requested_ = true;
        begin_exit(0);
        leave(exit_code_);
    }
    if (dispatcher_ && !dispatcher_->ended()) {
        dispatcher_->post([this] {
            restart_requested_ = true;
            begin_exit(0);
        });
    }
    // The loop thread replaces the whole process; nothing here returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Result<std::unique_ptr<UpdaterBuilder>> QtApp::updater_builder() {
    if (!updater_config_) return make_error("the updater plug-in is not registered");
    return make_updater_builder(*updater_config_, context().package.version.text());
}

Result<void> QtApp::spawn_task(std::function<void()> work) {
    return platform::start_detached_thread(std::move(work));
}

Result<std::filesystem::path> QtApp::resource_dir() const {
    auto executable = platform::own_executable();
    if (!executable) return make_error(executable.error());
    return executable->parent_path();
}

namespace {

// The web engine refuses to start as root with its sandbox on, and then
// ends the whole process; say so before it is started.
Result<void> web_engine_can_start() {
    if (!platform::runs_as_root()) return {};
    if (engine_sandbox_off(platform::env_lookup("QTWEBENGINE_DISABLE_SANDBOX"),
                           platform::env_lookup("QTWEBENGINE_CHROMIUM_FLAGS")))
        return {};
    return make_error(
        "the web view cannot run as root with its sandbox on; start Tavrel as a normal user, or set "
        "QTWEBENGINE_DISABLE_SANDBOX=1 to run it as root without the sandbox");
}

}  // namespace

Result<WindowRef> QtApp::build_window(const WindowAttributes& attributes) {
    if (auto engine = web_engine_can_start(); !engine) return make_error(engine.error());
    auto self = std::static_pointer_cast<QtApp>(shared_from_this());
    return dispatcher_->call<WindowRef>([self, attributes]() -> Result<WindowRef> {
        if (self->exiting_) return make_error("the application is exiting");
        {
            std::lock_guard guard(self->lock_);
            if (self->windows_.count(attributes.label))
                return make_error("a window with the label \"" + attributes.label + "\" already exists");
        }
        auto window = std::make_shared<QtWindow>(self, attributes.label);
        if (auto created = window->create(attributes); !created) return make_error(created.error());
        std::lock_guard guard(self->lock_);
        self->windows_.emplace(attributes.label, window);
        return WindowRef(window);
    });
}

std::optional<WindowRef> QtApp::get_webview_window(std::string_view label) {
    std::lock_guard guard(lock_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    return WindowRef(found->second);
}

Result<MenuItem> QtApp::make_menu_item(std::string id, std::string label, bool enabled,
                                       std::optional<std::string> accelerator) {
    if (id.empty()) return make_error("a menu item needs an id");
    return MenuItem{std::move(id), std::move(label), enabled, std::move(accelerator)};
}

Result<Menu> QtApp::make_menu(std::vector<MenuItem> items) { return Menu{std::move(items)}; }

Result<TrayRef> QtApp::build_tray(TrayAttributes attributes) {
    auto self = std::static_pointer_cast<QtApp>(shared_from_this());
    return dispatcher_->call<TrayRef>([self, attributes = std::move(attributes)]() mutable -> Result<TrayRef> {
        {
            std::lock_guard guard(self->lock_);
            for (const auto& tray : self->trays_)
                if (tray->id() == attributes.id)
                    return make_error("a tray icon with the id \"" + attributes.id + "\" already exists");
        }
        auto tray = std::make_shared<QtTray>(self, std::move(attributes));
        if (auto created = tray->create(); !created) return make_error(created.error());
        std::lock_guard guard(self->lock_);
        self->trays_.push_back(tray);
        return TrayRef(tray);
    });
}

std::vector<TrayRef> QtApp::tray_icons() {
    std::lock_guard guard(lock_);
    return {trays_.begin(), trays_.end()};
}

void QtApp::deliver_window_event(QtWindow& window, WindowEvent& event) {
    if (window_handler_) window_handler_(window, event);
    RunEvent run{RunEventKind::window_event};
    run.label = window.label();
    run.window_event = event.kind;
    deliver_run_event(run);
}

void QtApp::window_destroyed(QtWindow& window) {
    auto keep = window.shared_from_this();
    WindowEvent event{WindowEventKind::destroyed};
    deliver_window_event(window, event);
    bool last = false;
    {
        std::lock_guard guard(lock_);
        windows_.erase(window.label());
        last = windows_.empty();
    }
    if (last && !exiting_) dispatcher_->post([this] { begin_exit(std::nullopt); });
}

void QtApp::deliver_run_event(RunEvent& event) {
    if (run_handler_) run_handler_(*this, event);
}

namespace {

class QtBuiltApp final : public BuiltApp {
public:
    explicit QtBuiltApp(std::shared_ptr<QtApp> app) : app_(std::move(app)) {}
    App& app() override { return *app_; }
    void run(RunEventHandler on_run_event) override { app_->run(std::move(on_run_event)); }

private:
    std::shared_ptr<QtApp> app_;
};

}  // namespace

Result<std::unique_ptr<BuiltApp>> build_desktop_app(AppParts parts) {
    auto app = std::make_shared<QtApp>(std::move(parts.context), std::move(parts.settings), std::move(parts.state),
                                       std::move(parts.setup), std::move(parts.window_handler));
    if (auto built = app->build(std::move(parts.plugins)); !built) return make_error(built.error());
    return std::unique_ptr<BuiltApp>(std::make_unique<QtBuiltApp>(std::move(app)));
}

}  // namespace tavrel

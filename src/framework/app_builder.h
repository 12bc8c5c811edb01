#pragma once
// Assembles the application: plug-ins (initialised in their order while the
// application is built), managed records, the setup hook and the window-event
// handler; then builds it from the application context and runs its event loop.
// The window back end (the event loop, windows, tray, web views) is a library
// of its own, loaded while the application is built; what needs no window
// system comes first, so that work started then runs while it loads.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/app_start.h"
#include "framework/events.h"
#include "framework/managed_state.h"
#include "framework/plugins.h"
#include "platform/result.h"

namespace tavrel {

using SetupHook = std::function<Result<void>(App&)>;
using PrestartHook = std::function<void(AppStart&)>;
using WindowEventHandler = std::function<void(WebViewWindow&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// What the program tells the framework about itself.
struct AppSettings {
    // The name the windowing system knows the program by.
    std::string program_name;
    // Where web views keep their storage and cache between runs; when empty
    // they keep nothing.
    std::filesystem::path web_data_dir;
    // The URL scheme on which web views reach the embedded asset table
    // ("{scheme}://localhost/index.html").
    std::string asset_scheme = "app";
    // Told why a restart failed (the process then ends with exit code 1).
    std::function<void(const std::string&)> on_restart_failure;
    // Told, in one line, why the window toolkit ended the running
    // application on its own (its display went away, for one). The exit run
    // events follow, then the process ends.
    std::function<void(const std::string&)> on_toolkit_end;
};

class BuiltApp {
public:
    virtual ~BuiltApp() = default;
    virtual App& app() = 0;
    // Runs the setup hook once when the loop is ready, delivers the run
    // events, and ends the process with the exit code.
    [[noreturn]] virtual void run(RunEventHandler on_run_event) = 0;
};

struct AppParts;
// The windowing back end's one entry point: creates the event loop and
// initialises the plug-ins.
using WindowBackend = Result<std::unique_ptr<BuiltApp>> (*)(AppParts parts);

class AppBuilder {
public:
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T, class... Args>
    AppBuilder& manage(Args&&... args) {
        state_->manage<T>(std::forward<Args>(args)...);
        return *this;
    }
    AppBuilder& setup(SetupHook hook);
    // Runs once on the main thread, after the plug-ins are prepared and
    // before the window back end is loaded; what it starts goes on while the
    // back end loads and is built.
    AppBuilder& prestart(PrestartHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& settings(AppSettings settings);
    // A back end linked into the program, in place of the library beside
    // the executable.
    AppBuilder& backend(WindowBackend backend);

    // In this order: watches the session's end, checks that the display can
    // be used, prepares the plug-ins, runs the prestart hook, loads the
    // window back end, creates the event loop and initialises the plug-ins.
    // The error names what failed (no display, a plug-in that could not
    // start, a back end that cannot be loaded...).
    Result<std::unique_ptr<BuiltApp>> build(AppContext context);

    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
    std::shared_ptr<ManagedState> state() const { return state_; }

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    SetupHook setup_;
    PrestartHook prestart_;
    WindowEventHandler window_handler_;
    AppSettings settings_;
    WindowBackend backend_ = nullptr;
};

// Everything the builder hands the windowing back end.
struct AppParts {
    AppContext context;
    AppSettings settings;
    std::shared_ptr<ManagedState> state;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    WindowEventHandler window_handler;
};

// The Qt back end's entry point, where it is linked into the program (its
// library gives the same function by the name kWindowBackendEntry).
Result<std::unique_ptr<BuiltApp>> build_desktop_app(AppParts parts);

}  // namespace tavrel

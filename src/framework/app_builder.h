#pragma once
// Assembles the application: plug-ins (initialised in their order while the
// application is built), managed records, the setup hook and the window-event
// handler; then builds it from the application context and runs its event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "framework/app.h"
#include "framework/events.h"
#include "framework/managed_state.h"
#include "framework/plugins.h"
#include "platform/result.h"

namespace tavrel {

using SetupHook = std::function<Result<void>(App&)>;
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

class AppBuilder {
public:
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T, class... Args>
    AppBuilder& manage(Args&&... args) {
        state_->manage<T>(std::forward<Args>(args)...);
        return *this;
    }
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& settings(AppSettings settings);

    // Creates the event loop and initialises the plug-ins. The error names
    // what failed (no display, a plug-in that could not start...).
    Result<std::unique_ptr<BuiltApp>> build(AppContext context);

    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
    std::shared_ptr<ManagedState> state() const { return state_; }

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    SetupHook setup_;
    WindowEventHandler window_handler_;
    AppSettings settings_;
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

// The windowing back end's one entry point: creates the event loop and
// initialises the plug-ins.
Result<std::unique_ptr<BuiltApp>> build_desktop_app(AppParts parts);

}  // namespace tavrel

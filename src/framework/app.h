#pragma once
// The running application as the program sees it. Handlers receive it by
// reference; `handle()` gives a copy that other threads may keep. Everything a
// thread other than the event-loop thread asks of windows and trays is
// carried out on the event-loop thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "framework/managed_state.h"
#include "framework/plugins.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "platform/result.h"
#include "updater/updater_api.h"

namespace tavrel {

class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    std::shared_ptr<App> handle() { return shared_from_this(); }

    virtual const AppContext& context() const = 0;
    virtual ManagedState& state() = 0;

    // The folder that holds the running executable.
    virtual Result<std::filesystem::path> resource_dir() const = 0;

    // Starts the web engine ahead of the first window without showing
    // anything, from the event loop's next turn on; its start-up goes on
    // whenever the loop turns, as it does in run_while_engine_starts. A
    // window built later uses what was made; without this call the first
    // window starts the engine itself. On the event-loop thread.
    virtual void start_web_engine() = 0;
    // Runs `work` on a thread of its own and meanwhile lets the event loop
    // turn for the web engine's start-up alone: no input, no sockets, none
    // of the program's queued work. Returns once `work` has ended. On the
    // event-loop thread.
    virtual void run_while_engine_starts(std::function<void()> work) = 0;
    virtual Result<WindowRef> build_window(const WindowAttributes& attributes) = 0;
    virtual std::optional<WindowRef> get_webview_window(std::string_view label) = 0;

    virtual std::optional<RgbaImage> default_window_icon() const = 0;
    virtual Result<MenuItem> make_menu_item(std::string id, std::string label, bool enabled,
                                            std::optional<std::string> accelerator) = 0;
    virtual Result<Menu> make_menu(std::vector<MenuItem> items) = 0;
    virtual Result<TrayRef> build_tray(TrayAttributes attributes) = 0;
    virtual std::vector<TrayRef> tray_icons() = 0;

    // Plug-ins; nullptr when not registered.
    virtual Notifier* notifier() = 0;
    virtual const UpdaterConfig* updater_config() const = 0;
    // A fresh updater builder carrying the configured settings; an error when
    // the updater plug-in is not registered or cannot be set up.
    virtual Result<std::unique_ptr<UpdaterBuilder>> updater_builder() = 0;

    // Raises exit requested and exit, then ends the process with `code`.
    // Returns at once; the exit runs on the event-loop thread.
    virtual void exit(int code) = 0;
    // Stops the application by the exit road and starts it again with the
    // same executable and arguments.
    [[noreturn]] virtual void restart() = 0;
    // Runs `work` on a thread of its own; nothing waits for it.
    virtual Result<void> spawn_task(std::function<void()> work) = 0;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace tavrel

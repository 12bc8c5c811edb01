#include "main/window_events.h"

#include "desktoplog/prefs.h"
#include "main/main_window.h"
#include "main/run_events.h"
#include "main/shell_tray.h"

namespace tavrel {

namespace {

void close_main_window(WebViewWindow& window, WindowEvent& event) {
    // Read at every close, so a change of the preference counts at once.
    const ShellPrefs prefs = load_shell_prefs();
    // Without the keep-in-tray choice the close goes on; the window's
    // destroyed event then stops the App Host.
    if (!prefs.tray) return;

    event.prevent_close();
    auto app = window.app();
    if (app && !find_shell_tray(*app)) (void)build_shell_tray(*app, prefs.language);
    // Hidden only behind an icon that a notification area shows now: its host
    // may have ended since the icon was built, and a hidden window without a
    // visible icon would leave the application running out of reach. Such a
    // close goes on as without the keep-in-tray choice.
    const auto tray = app ? find_shell_tray(*app) : std::nullopt;
    if (tray && (*tray)->shown()) {
        if (auto main = main_window(*app)) (void)(*main)->hide();
        return;
    }
    (void)window.destroy();
}

}  // namespace

void handle_window_event(WebViewWindow& window, WindowEvent& event) {
    switch (event.kind) {
        case WindowEventKind::destroyed:
            if (auto app = window.app()) stop_host_of(*app);
            break;
        case WindowEventKind::close_requested:
            if (window.label() == kMainWindowLabel) close_main_window(window, event);
            break;
        default:
            break;
    }
}

}  // namespace tavrel

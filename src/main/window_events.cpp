#include "main/window_events.h"

#include "main/run_events.h"

namespace tavrel {

void handle_window_event(WebViewWindow& window, WindowEvent& event) {
    switch (event.kind) {
        case WindowEventKind::destroyed:
            if (auto app = window.app()) stop_host_of(*app);
            break;
        case WindowEventKind::close_requested:
            // Without the keep-in-tray choice the close goes on; the window's
            // destroyed event then stops the App Host.
            break;
        default:
            break;
    }
}

}  // namespace tavrel

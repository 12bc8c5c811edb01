#include "main/main_window.h"

namespace tavrel {

std::optional<WindowRef> main_window(App& app) { return app.get_webview_window(kMainWindowLabel); }

void show_main_window(App& app) {
    auto window = main_window(app);
    if (!window) return;
    (void)(*window)->unminimize();
    (void)(*window)->show();
    (void)(*window)->set_focus();
}

// The second copy's arguments and working directory are not read.
void on_second_instance(App& app, const SecondInstance&) { show_main_window(app); }

}  // namespace tavrel

#include "framework/qt/display_probe.h"

#include <string>

#include <xcb/xcb.h>

#include "platform/env.h"
#include "platform/utf8.h"

namespace tavrel {

Result<void> probe_display() {
    const auto platform_name = platform::env_lookup("QT_QPA_PLATFORM");
    const std::string chosen = platform_name.is_text() ? platform_name.value : "";
    // A platform chosen explicitly other than X11 (offscreen, wayland...) is
    // Qt's to open; only the X11 connection is known to end the process.
    if (!chosen.empty() && chosen.rfind("xcb", 0) != 0) return {};

    const auto display = platform::env_lookup("DISPLAY");
    if (!display.exists() || display.value.empty()) {
        const auto wayland = platform::env_lookup("WAYLAND_DISPLAY");
        if (chosen.empty() && wayland.exists() && !wayland.value.empty()) return {};
        return make_error(std::string("no display: the environment variable DISPLAY is ") +
                          (display.exists() ? "empty" : "not set"));
    }
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const int failure = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (failure != 0) {
        return make_error("the display \"" + platform::utf8_lossy(display.value) + "\" could not be opened (X connection error " +
                          std::to_string(failure) + ")");
    }
    return {};
}

}  // namespace tavrel

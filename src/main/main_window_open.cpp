/*
 * Builds the main window's attributes so that it opens on the App Host's loopback page. It also
 * passes the window's native web view to a renderer-failure hook installer.
 */
#include "main/main_window_open.h"

#include "identity/white_space.h"

namespace tavrel {

std::string host_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool devtools_wanted(const platform::EnvValue& value) {
    if (!value.is_text()) return false;
    // White space around the value is ignored, so " 1 " turns devtools on while "true", "01" or a
    // missing variable do not.
    return trim_white_space(value.value) == "1";
}

WindowAttributes main_window_attributes(std::uint16_t port, bool devtools) {
    WindowAttributes attributes;
    attributes.label = kMainWindowLabel;
    attributes.url = host_base_url(port);
    attributes.title = "Tavrel";
    attributes.inner_width = 1440;
    attributes.inner_height = 920;
    attributes.min_inner_width = 900;
    attributes.min_inner_height = 600;
    attributes.devtools = devtools;
    return attributes;
}

Result<WindowRef> open_main_window(App& app, std::uint16_t port) {
    return app.build_window(main_window_attributes(port, devtools_wanted(platform::env_lookup("TAVREL_DEVTOOLS"))));
}

void request_renderer_failure_hook(const WindowRef& window, std::uint16_t port, RendererHookInstaller install) {
    (void)window->with_webview([window, base = host_base_url(port), install = std::move(install)](NativeWebView& view) {
        install(window, base, view);
    });
}

}  // namespace tavrel

#pragma once
// Opening the main window on the App Host's page, and asking for the
// renderer-failure hook on its web view.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "main/main_window.h"
#include "platform/env.h"

namespace tavrel {

// "http://127.0.0.1:{port}", the page's address and the recovery base.
std::string host_base_url(std::uint16_t port);

// On exactly when the variable holds text that trims to "1".
bool devtools_wanted(const platform::EnvValue& value);

WindowAttributes main_window_attributes(std::uint16_t port, bool devtools);

// Builds the window; reads TAVREL_DEVTOOLS at this moment.
Result<WindowRef> open_main_window(App& app, std::uint16_t port);

// What installs the renderer-failure handler on the window's web view.
using RendererHookInstaller = std::function<void(const WindowRef&, const std::string& base_url, NativeWebView&)>;

// Asks the framework to run the installer with the window's native web view;
// from the event-loop thread it runs before this returns. Failures are dropped.
void request_renderer_failure_hook(const WindowRef& window, std::uint16_t port, RendererHookInstaller install);

}  // namespace tavrel

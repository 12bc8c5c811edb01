#pragma once
// The window-event handler of every window.

#include "framework/events.h"
#include "framework/window.h"

namespace tavrel {

void handle_window_event(WebViewWindow& window, WindowEvent& event);

}  // namespace tavrel

#pragma once
// The window-event handler of every window: a destroyed window stops the App
// Host, and closing the main window hides it to the tray when the user chose
// to keep running there.

#include "framework/events.h"
#include "framework/window.h"

namespace tavrel {

void handle_window_event(WebViewWindow& window, WindowEvent& event);

}  // namespace tavrel

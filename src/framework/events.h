#pragma once
// What the framework tells the program: events of one window, and the run
// events of the whole application.

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

struct WindowEvent {
    explicit WindowEvent(WindowEventKind event_kind) : kind(event_kind) {}
    WindowEventKind kind;

    // Close requested only: keeps the window open.
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    MouseButtonState button_state = MouseButtonState::up;
    std::string id;  // the tray icon's id
    double x = 0;    // pointer position in screen pixels
    double y = 0;
};

struct MenuEvent {
    std::string id;  // the id of the chosen menu item
};

enum class RunEventKind {
    exit_requested,
    exit,
    ready,
    resumed,
    main_events_cleared,
    window_event,
    webview_event,
    menu_event,
    tray_icon_event,
};

struct RunEvent {
    explicit RunEvent(RunEventKind event_kind) : kind(event_kind) {}
    RunEventKind kind;
    // Exit requested: the code the application was asked to exit with, none
    // when it ends because its last window closed. Exit: the process's code.
    std::optional<int> code;
    std::string label;                           // window and webview events
    std::optional<WindowEventKind> window_event;  // window events
    std::optional<MenuEvent> menu;
    std::optional<TrayIconEvent> tray;

    // Exit requested only: keeps the application running. Honoured only for a
    // request without a code; an explicit exit always ends the application.
    void prevent_exit() { exit_prevented = true; }
    bool exit_prevented = false;
};

}  // namespace tavrel

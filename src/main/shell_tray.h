#pragma once
// The shell's tray icon: built once, at the first close of the main window
// that finds the keep-in-tray preference on, and kept until the process ends.
// Its menu opens the main window again or quits the application.

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace tavrel {

inline constexpr const char* kShellTrayId = "tavrel-tray";
inline constexpr const char* kShellTrayTooltip = "Tavrel";
inline constexpr const char* kOpenItemId = "open";
inline constexpr const char* kQuitItemId = "quit";

struct TrayMenuLabels {
    std::string_view open;
    std::string_view quit;
};

// The labels for a language code; English for every code that has no row.
TrayMenuLabels tray_menu_labels(std::string_view language);

// The tray icon with the shell's id, when one has been built.
std::optional<TrayRef> find_shell_tray(App& app);

// Builds the tray icon with its menu labelled in `language`. The error says
// which step failed; the caller drops it.
Result<void> build_shell_tray(App& app, std::string_view language);

void handle_tray_menu_event(App& app, const MenuEvent& event);
void handle_tray_icon_event(TrayIcon& icon, const TrayIconEvent& event);

}  // namespace tavrel

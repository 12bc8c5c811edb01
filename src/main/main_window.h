#pragma once
// The main window: its look-up (also from the shell-bridge thread) and
// bringing it forward.

#include <optional>

#include "framework/app.h"

namespace tavrel {

inline constexpr const char* kMainWindowLabel = "main";

std::optional<WindowRef> main_window(App& app);

// Un-minimise, show, set focus; each step's error is dropped.
void show_main_window(App& app);

// The single-instance callback: a second copy was started.
void on_second_instance(App& app, const SecondInstance& second);

}  // namespace tavrel
